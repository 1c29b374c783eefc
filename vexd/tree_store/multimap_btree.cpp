/*
 * Extends the page walks and the checksum pass of a plain tree to trees whose leaf values can name
 * further trees. Both walks go through visit_multimap, which handles a main-tree page first and
 * then the subtrees its entries refer to, and differ in what they do with a page number. At
 * commit, visit_dirty_leaves can hand changed leaves to an action such as
 * multimap_finalize_checksums, which needs its page to be a leaf.
 */
#include "vexd/tree_store/multimap_btree.h"

#include <unordered_set>

#include "vexd/assert.h"

namespace vexd {

// One unreadable value fails the whole call, so a caller does not get a partial list.
Result<std::vector<BtreeHeader>> multimap_leaf_subtrees(std::span<const uint8_t> bytes, PageNumber number,
                                                         uint32_t key_width) {
  std::vector<BtreeHeader> out;
  if (!bytes.empty() && bytes[0] == BRANCH) return out;
  KQ_TRY_ASSIGN(LeafAccessor leaf, LeafAccessor::open(bytes, key_width, VARIABLE_WIDTH, number));
  for (uint32_t i = 0; i < leaf.num_pairs(); ++i) {
    auto value = leaf.value(i);
    if (!value) return corrupted_page(number, "Leaf value lies beyond the page");
    KQ_TRY_ASSIGN(std::optional<BtreeHeader> subtree, parse_multimap_value(*value));
    if (subtree) out.push_back(*subtree);
  }
  return out;
}

namespace {

// The main-tree visit: `on_page` for the page, then, for a leaf, each subtree walked by
// `subtree_walk` with a path of its own.
template <class OnPage, class SubtreeWalk>
Status visit_multimap(const WalkContext& ctx, PageNumber root, OnPage on_page, SubtreeWalk subtree_walk) {
  // The values of the main tree are the keys of its subtrees: with 8-byte keys and 16-byte values,
  // the subtrees are walked with key width 16 and value width 0.
  const WalkContext subtree_ctx{ctx.manager, ctx.read_hint, ctx.value_width, 0};
  std::vector<PageNumber> path{root};
  return btree_visit_pages(ctx, path, [&](const std::vector<PageNumber>& p) -> Result<bool> {
    // The callback runs before the page is read, and a false answer skips the page's subtrees as
    // well as its children.
    KQ_TRY_ASSIGN(bool enter, on_page(p.back()));
    if (!enter) return false;
    KQ_TRY_ASSIGN(CachedPage page, ctx.manager->get_page(p.back(), ctx.read_hint));
    KQ_TRY_ASSIGN(std::vector<BtreeHeader> subtrees, multimap_leaf_subtrees(page.memory(), page.page, ctx.key_width));
    for (const BtreeHeader& h : subtrees) KQ_TRY(subtree_walk(subtree_ctx, h.root));
    return true;
  });
}

}  // namespace

Status btree_visit_pages_free_multimap(const WalkContext& ctx, PageNumber root, std::vector<PageNumber>& pages) {
  // One set serves the main tree and its subtrees, so a page reached twice is listed once and not
  // entered again. Numbers are appended to `pages`, and an error can leave it partly filled.
  std::unordered_set<PageNumber> seen;
  auto collect = [&](PageNumber page) -> Result<bool> {
    if (!seen.insert(page).second) return false;
    pages.push_back(page);
    return true;
  };
  return visit_multimap(ctx, root, collect, [&](const WalkContext& sub, PageNumber subtree_root) -> Status {
    std::vector<PageNumber> path{subtree_root};
    return btree_visit_pages(sub, path, [&](const std::vector<PageNumber>& p) { return collect(p.back()); });
  });
}

Status btree_visit_pages_mark_multimap(const WalkContext& ctx, PageNumber root) {
  auto mark = [&](PageNumber page) -> Result<bool> {
    KQ_TRY(ctx.manager->mark_page_allocated(page));
    return true;
  };
  return visit_multimap(ctx, root, mark, [&](const WalkContext& sub, PageNumber subtree_root) -> Status {
    return btree_visit_pages_mark(sub, subtree_root);
  });
}

Status visit_dirty_leaves(PageAllocator& allocator, PageNumber number, uint32_t key_width,
                          const DirtyLeafAction& action) {
  VEXD_CHECK(allocator.uncommitted(number), "assertion failed: self.page_allocator.uncommitted(page_number)");
  KQ_TRY_ASSIGN(WritablePage page, allocator.manager().get_page_mut(number));
  const auto bytes = page.mem();
  if (!bytes.empty() && bytes[0] == LEAF) return action(std::move(page));
  // The transaction's own pages: their content is the engine's.
  const BranchAccessor branch(bytes, key_width);
  // A branch has one child more than keys, hence the <= in the bound.
  for (uint32_t i = 0; i <= branch.num_keys(); ++i) {
    const PageNumber child = branch.child_page(i);
    if (allocator.uncommitted(child)) KQ_TRY(visit_dirty_leaves(allocator, child, key_width, action));
  }
  return {};
}

Status multimap_finalize_checksums(PageAllocator& allocator, uint32_t key_width, uint32_t subtree_key_width,
                                   WritablePage leaf) {
  VEXD_CHECK(!leaf.mem().empty() && leaf.mem()[0] == LEAF, "multimap finalisation of a page that is not a leaf");
  const LeafAccessor view(leaf.mem(), key_width, VARIABLE_WIDTH);
  // New headers are gathered first and written after the loop, so an error on a later entry
  // returns before the leaf is edited.
  std::vector<std::pair<uint32_t, BtreeHeader>> updates;
  for (uint32_t i = 0; i < view.num_pairs(); ++i) {
    auto value = view.value(i);
    VEXD_CHECK(value.has_value(), "multimap leaf entry lies beyond its page");
    KQ_TRY_ASSIGN(std::optional<BtreeHeader> subtree, parse_multimap_value(*value));
    // A subtree with a committed root was not changed by this transaction, so its stored checksum
    // still holds.
    if (!subtree || !allocator.uncommitted(subtree->root)) continue;
    KQ_TRY_ASSIGN(subtree->checksum, finalize_checksums_recursive(allocator, subtree->root, subtree_key_width, 0));
    updates.emplace_back(i, *subtree);
  }
  LeafMutator editor(leaf.mem_mut(), key_width, VARIABLE_WIDTH);
  // Root and length are written back as they were parsed; the checksum is the part that changes.
  for (const auto& [i, header] : updates) editor.replace_value(i, serialize_subtree_value(header));
  return {};
}

}  // namespace vexd
