// Whole-tree page walks.
#include "vexd/tree_store/btree.h"

#include <algorithm>
#include <unordered_set>

namespace vexd {
namespace {

StorageError cycle_detected() { return StorageError::corrupted("Cycle detected in Btree pages"); }

struct Walk {
  const WalkContext& ctx;
  const PageVisitAction& action;
  // Path length at which the first leaf was met. Later leaves must match it, so a leaf at path
  // length 2 after one at length 3 fails the walk.
  std::optional<size_t> leaf_depth;

  Status visit(std::vector<PageNumber>& path) {
    if (path.size() > MAX_DEPTH) return depth_exceeded();
    KQ_TRY_ASSIGN(bool enter, action(path));
    if (!enter) return {};
    const PageNumber number = path.back();
    KQ_TRY_ASSIGN(CachedPage page, ctx.manager->get_page(number, ctx.read_hint));
    const auto bytes = page.memory();
    if (!bytes.empty() && bytes[0] == LEAF) {
      if (!leaf_depth) leaf_depth = path.size();
      if (*leaf_depth != path.size()) return StorageError::corrupted("Btree leaves lie at unequal depths");
      return {};
    }
    if (bytes.empty() || bytes[0] != BRANCH) return corrupted_page(number, "Not a leaf or branch page");
    KQ_TRY_ASSIGN(BranchAccessor branch, BranchAccessor::open(bytes, ctx.key_width, number));
    for (uint32_t i = 0; i <= branch.num_keys(); ++i) {
      const PageNumber child = branch.child_page(i);
      // Only the current path is searched. A page shared by two separate branches is no cycle here
      // and is walked twice unless the action declines it.
      if (std::find(path.begin(), path.end(), child) != path.end()) return cycle_detected();
      path.push_back(child);
      Status s = visit(path);
      // The pop comes before the status is checked, so the caller's path is back to what it was
      // even when the walk below failed.
      path.pop_back();
      KQ_TRY(std::move(s));
    }
    return {};
  }
};

}  // namespace

Status btree_visit_pages(const WalkContext& ctx, std::vector<PageNumber>& path, const PageVisitAction& action) {
  Walk walk{ctx, action, std::nullopt};
  return walk.visit(path);
}

Status btree_visit_pages_free(const WalkContext& ctx, PageNumber root, std::vector<PageNumber>& pages) {
  std::unordered_set<PageNumber> seen;
  std::vector<PageNumber> path{root};
  return btree_visit_pages(ctx, path, [&](const std::vector<PageNumber>& p) -> Result<bool> {
    // Returning false on a repeat keeps the walk going past the shared page instead of failing it.
    // If the walk does fail later, `pages` still holds what was gathered so far, so the status
    // must be checked before the list is used.
    if (!seen.insert(p.back()).second) return false;
    pages.push_back(p.back());
    return true;
  });
}

Status btree_visit_pages_mark(const WalkContext& ctx, PageNumber root) {
  std::vector<PageNumber> path{root};
  return btree_visit_pages(ctx, path, [&](const std::vector<PageNumber>& p) -> Result<bool> {
    KQ_TRY(ctx.manager->mark_page_allocated(p.back()));
    return true;
  });
}

}  // namespace vexd
