// Iteration over a table tree (the names of its tables, their count), the page iterator of
// one tree, and tree verification: the stored checksum of every page of a table tree and of
// every table it lists (multimap subtrees included) against the page's bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vexd/tree_store/table_tree_base.h"
#include "vexd/tree_store/btree.h"

namespace vexd {

// A table tree opened read-only: the root of a commit slot's user or system tree.
struct TableTreeView {
  std::optional<BtreeHeader> root;
  std::shared_ptr<PageManager> manager;
  bool read_hint = false;
};

// The names of the tables of that kind in name order. An entry whose name is not UTF-8 or
// whose definition does not decode is Corrupted.
Result<std::vector<std::string>> list_tables(const TableTreeView& tree, TableKind kind);
// The number of entries of the table tree, of both kinds.
Result<uint64_t> count_tables(const TableTreeView& tree);

// Every page number of one tree in pre-order (a page before its children, children in index
// order). A page reached a second time (a damaged file) is not yielded or entered again.
class TreePageIter {
 public:
  TreePageIter(PageNumber root, std::shared_ptr<PageManager> manager, uint32_t key_width, bool read_hint);
  // The next page, or none at the end.
  Result<std::optional<PageNumber>> next();

 private:
  std::vector<PageNumber> stack_;
  std::unordered_set<PageNumber> seen_;
  std::shared_ptr<PageManager> manager_;
  uint32_t key_width_;
  bool read_hint_;
};

// The verdict on the tree under `page`: true when every page's checksum (by the commit's rule)
// equals the one stored where the page is referenced, starting with `expected`. False for a
// mismatch, a page whose structure does not allow its checksum, a page that is neither leaf
// nor branch, a page on its own path, a path of more than 128 pages and leaves at unequal
// depths. Errors are for pages that cannot be read.
Result<bool> verify_checksum_recursive(const WalkContext& ctx, PageNumber page, u128 expected);

// The table tree itself, then every table it lists in name order; the first false verdict or
// error ends it. A table-tree entry whose definition does not decode is false.
Result<bool> verify_tree_checksums(const TableTreeView& tree);

}  // namespace vexd
