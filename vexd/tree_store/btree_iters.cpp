/*
 * Walks trees by entry, by page and by checksum. Listing and counting step an unbounded cursor
 * through a table tree in key order. Verification checks the table tree's own pages first and only
 * then reads its entries, to learn the root of each table and check it the same way. For a
 * multimap it goes over the table's pages once more with the page iterator, and verifies the
 * subtrees found there from their own roots.
 */
#include "vexd/tree_store/btree_iters.h"

#include <algorithm>
#include <unordered_map>

#include "vexd/tree_store/btree_cursor_range.h"
#include "vexd/tree_store/multimap_btree.h"

namespace vexd {
namespace {

using TableTreeCursor = RangeCursor<StrType, TableDefinitionType>;

TableTreeCursor table_tree_walk(const TableTreeView& tree) {
  std::optional<PageNumber> root;
  if (tree.root) root = tree.root->root;
  return TableTreeCursor(RangeBound::unbounded(), RangeBound::unbounded(), root, tree.manager, tree.read_hint);
}

}  // namespace

Result<std::vector<std::string>> list_tables(const TableTreeView& tree, TableKind kind) {
  TableTreeCursor cursor = table_tree_walk(tree);
  std::vector<std::string> names;
  for (;;) {
    KQ_TRY_ASSIGN(std::optional<EntryView> entry, cursor.step(CursorSide::Front));
    if (!entry) return names;
    KQ_TRY_ASSIGN(TableDefinition definition, TableDefinition::from_bytes(entry->value));
    // The definition is decoded for every entry, so a damaged one fails the listing whatever its
    // kind, while names are tested only for tables of the wanted kind.
    if (definition.table_kind != kind) continue;
    const auto name = entry->key;
    if (!is_valid_utf8(name)) return StorageError::corrupted("Table name is not valid UTF-8");
    // Copied, because the view ends with the cursor's next step.
    names.emplace_back(name.begin(), name.end());
  }
}

Result<uint64_t> count_tables(const TableTreeView& tree) {
  TableTreeCursor cursor = table_tree_walk(tree);
  uint64_t count = 0;
  for (;;) {
    KQ_TRY_ASSIGN(std::optional<EntryView> entry, cursor.step(CursorSide::Front));
    if (!entry) return count;
    // Entries are counted without decoding their definitions.
    ++count;
  }
}

// ---- TreePageIter ----

TreePageIter::TreePageIter(PageNumber root, std::shared_ptr<PageManager> manager, uint32_t key_width, bool read_hint)
    : stack_{root}, manager_(std::move(manager)), key_width_(key_width), read_hint_(read_hint) {}

Result<std::optional<PageNumber>> TreePageIter::next() {
  while (!stack_.empty()) {
    const PageNumber number = stack_.back();
    stack_.pop_back();
    // Tested when a number is taken off the stack, not when it is pushed, so a number may wait
    // there twice and is still yielded once.
    if (!seen_.insert(number).second) continue;
    KQ_TRY_ASSIGN(CachedPage page, manager_->get_page(number, read_hint_));
    const auto bytes = page.memory();
    if (!bytes.empty() && bytes[0] == BRANCH) {
      KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(bytes, key_width_, number));
      // Pushed from the last child to the first, so that child 0 is on top: with 2 keys the order
      // is 2, 1, 0. The test reads i before lowering it, which lets the unsigned index end at 0.
      for (uint32_t i = branch.num_keys() + 1; i-- > 0;) stack_.push_back(branch.child_page(i));
    }
    return std::optional<PageNumber>(number);
  }
  return std::optional<PageNumber>();
}

// ---- verification ----

namespace {

struct Verifier {
  const WalkContext& ctx;
  std::vector<PageNumber> path;
  std::optional<size_t> leaf_depth;
  // Pages whose whole subtree verified, with their computed checksum: a page that a damaged
  // file names twice is not walked twice.
  std::unordered_map<PageNumber, u128> verified;

  Result<bool> verify(PageNumber number, u128 expected) {
    if (path.size() >= MAX_DEPTH) return false;
    if (std::find(path.begin(), path.end(), number) != path.end()) return false;
    // The bytes need no second hash, but each reference must still store the right checksum.
    if (auto it = verified.find(number); it != verified.end()) return it->second == expected;
    path.push_back(number);
    // The verdict is held until the page is off the path again, so that errors and false leave the
    // path balanced too.
    auto verdict = visit(number, expected);
    path.pop_back();
    return verdict;
  }

  Result<bool> visit(PageNumber number, u128 expected) {
    KQ_TRY_ASSIGN(CachedPage page, ctx.manager->get_page(number, ctx.read_hint));
    const auto bytes = page.memory();
    auto end = page_checksum_end(bytes, number, ctx.key_width, ctx.value_width);
    if (!end.ok()) return false;
    const u128 checksum = xxh3_128(bytes.data(), static_cast<size_t>(end.value()));
    if (checksum != expected) return false;
    if (bytes[0] == LEAF) {
      // The first leaf sets the depth for the rest. The path already includes this page, so a tree
      // of one leaf has depth 1.
      if (!leaf_depth) leaf_depth = path.size();
      if (*leaf_depth != path.size()) return false;
    } else {
      const uint32_t n = load_u16(bytes.data() + 2);
      // Tested before the n + 1 children are read: 2 keys ask for at least 80 hashed bytes.
      if (24 * uint64_t{n} + 32 > end.value()) return false;
      const BranchAccessor branch(bytes, ctx.key_width);
      for (uint32_t i = 0; i <= n; ++i) {
        KQ_TRY_ASSIGN(bool ok, verify(branch.child_page(i), branch.child_checksum(i)));
        if (!ok) return false;
      }
    }
    verified.emplace(number, checksum);
    return true;
  }
};

}  // namespace

Result<bool> verify_checksum_recursive(const WalkContext& ctx, PageNumber page, u128 expected) {
  // Fresh state for each tree, so leaf depths are compared within one tree only.
  Verifier verifier{ctx, {}, std::nullopt, {}};
  return verifier.verify(page, expected);
}

Result<bool> verify_tree_checksums(const TableTreeView& tree) {
  const WalkContext table_tree_ctx{tree.manager.get(), tree.read_hint, VARIABLE_WIDTH, VARIABLE_WIDTH};
  if (tree.root) {
    KQ_TRY_ASSIGN(bool ok, verify_checksum_recursive(table_tree_ctx, tree.root->root, tree.root->checksum));
    if (!ok) return false;
  }
  TableTreeCursor cursor = table_tree_walk(tree);
  for (;;) {
    KQ_TRY_ASSIGN(std::optional<CursorEntry> entry, cursor.next(CursorSide::Front));
    if (!entry) return true;
    auto decoded = TableDefinition::from_bytes(entry->value());
    if (!decoded.ok()) return false;
    const TableDefinition& d = decoded.value();
    if (!d.root) continue;
    const uint32_t kw = d.fixed_key_width.value_or(VARIABLE_WIDTH);
    const uint32_t vw = d.fixed_value_width.value_or(VARIABLE_WIDTH);
    if (d.table_kind == TableKind::Normal) {
      KQ_TRY_ASSIGN(bool ok, verify_checksum_recursive({tree.manager.get(), tree.read_hint, kw, vw}, d.root->root,
                                                       d.root->checksum));
      if (!ok) return false;
      continue;
    }
    const WalkContext main{tree.manager.get(), tree.read_hint, kw, VARIABLE_WIDTH};
    KQ_TRY_ASSIGN(bool ok, verify_checksum_recursive(main, d.root->root, d.root->checksum));
    if (!ok) return false;
    // The values of a multimap are the keys of its subtrees, so the table's value width serves as
    // key width here and the subtree's own values have width 0.
    const WalkContext subtree{tree.manager.get(), tree.read_hint, vw, 0};
    TreePageIter pages(d.root->root, tree.manager, kw, tree.read_hint);
    for (;;) {
      KQ_TRY_ASSIGN(std::optional<PageNumber> number, pages.next());
      if (!number) break;
      KQ_TRY_ASSIGN(CachedPage page, tree.manager->get_page(*number, tree.read_hint));
      auto subtrees = multimap_leaf_subtrees(page.memory(), page.page, kw);
      if (!subtrees.ok()) return false;
      for (const BtreeHeader& h : subtrees.value()) {
        KQ_TRY_ASSIGN(bool sound, verify_checksum_recursive(subtree, h.root, h.checksum));
        if (!sound) return false;
      }
    }
  }
}

}  // namespace vexd
