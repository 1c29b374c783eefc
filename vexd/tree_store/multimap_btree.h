// The multimap parts of the page walks: the subtrees a main-tree leaf refers to, the free and
// mark walks that enter them, and the commit's finalisation of changed subtrees' checksums.
//
// A multimap table's main tree maps each key to a multimap entry value (vexd/types.h): tag 1
// keeps the key's values inline, tag 3 names a subtree whose keys are the values and whose
// values are empty (key width: the multimap's value width; value width 0). The main tree
// itself has the multimap's key width and variable-width values.
#pragma once

#include <functional>
#include <vector>

#include "vexd/tree_store/btree.h"

namespace vexd {

// The subtree headers of a main-tree page, in entry order; none for a branch. A value with
// another tag, or a subtree value shorter than 33 bytes, is Corrupted.
Result<std::vector<BtreeHeader>> multimap_leaf_subtrees(std::span<const uint8_t> page, PageNumber number,
                                                         uint32_t key_width);

// As btree_visit_pages_free and _mark over the main tree (ctx.key_width: the multimap's key
// width, ctx.value_width: its value width), entering after each leaf the subtrees of its
// entries in order; each subtree walk has a path and depth bound of its own.
Status btree_visit_pages_free_multimap(const WalkContext& ctx, PageNumber root, std::vector<PageNumber>& pages);
Status btree_visit_pages_mark_multimap(const WalkContext& ctx, PageNumber root);

// Hands each leaf under `page` that the running transaction wrote to the action, checked out
// for writing; branches are walked only into children the transaction wrote (committed
// children have nothing written below them). `page` must be one the transaction wrote.
using DirtyLeafAction = std::function<Status(WritablePage leaf)>;
Status visit_dirty_leaves(PageAllocator& allocator, PageNumber page, uint32_t key_width,
                          const DirtyLeafAction& action);

// For each subtree value of the leaf whose subtree root the transaction wrote: computes the
// subtree's checksums and writes its header with the root's checksum back into the value in
// place. A failure leaves the leaf unchanged.
Status multimap_finalize_checksums(PageAllocator& allocator, uint32_t key_width, uint32_t subtree_key_width,
                                   WritablePage leaf);

}  // namespace vexd
