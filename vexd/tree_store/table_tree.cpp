/*
 * Keeps the table definitions of one namespace during a write transaction, from lookup to writing
 * the roots of closed tables back into the tree. Lookups go through known_definitions_, where an
 * entry counts only while its generation equals the tree's, so a change of the tree makes entries
 * stale unless the code behind the change restamps them. Closed tables leave their roots in
 * pending_table_updates_, and such a root overrides the stored one until flush_table_root_updates
 * puts it into the tree. FreedPageTable follows the same cycle for page lists: opening takes the
 * pending root out and close stages the new one, so close has to come before the flush.
 */
#include "vexd/tree_store/table_tree.h"

#include <algorithm>

#include "vexd/assert.h"
#include "vexd/endian.h"

namespace vexd {
namespace {

uint32_t width_or_variable(const std::optional<uint32_t>& width) { return width.value_or(VARIABLE_WIDTH); }

}  // namespace

// The initializers run in the order the members are declared: tree_ is built from the parameter
// before context_ moves it away, and first_generation_ reads the finished tree_. Reordering the
// members would break this.
TableTree::TableTree(std::optional<BtreeHeader> root, AllocationContext context)
    : tree_(context.tree<StrType, TableDefinitionType>(root)),
      context_(std::move(context)),
      first_generation_(tree_.generation()) {}

TableTree::~TableTree() {
  VEXD_CHECK(!context_.allocated_pages || context_.allocated_pages->tracked_count() == 0,
             "assertion failed: self.allocated_pages.is_empty()");
}

Result<TableTreeReader> TableTree::reader() const {
  return TableTreeReader::make(tree_.root(), context_.guard, context_.mem);
}

Result<std::optional<TableDefinition>, TableError> TableTree::get_table(std::string_view name, TableKind kind) const {
  KQ_TRY_ASSIGN(const TableDefinition* definition, find_table(name, kind));
  if (!definition) return std::optional<TableDefinition>();
  return std::optional<TableDefinition>(*definition);
}

// Answers from the known definitions when the entry is current, otherwise reads the tree and
// records the outcome, a missing table included. A failed lookup records nothing. The result
// points into the map entry, which a later lookup may overwrite once the tree has changed.
Result<const TableDefinition*, TableError> TableTree::find_table(std::string_view name, TableKind kind) const {
  auto known = known_definitions_.find(name);
  if (known != known_definitions_.end() && known->second.generation == tree_.generation()) {
    // Tested before the kind check, because an absent entry holds only an empty definition that
    // has no kind to compare.
    if (known->second.absent) return static_cast<const TableDefinition*>(nullptr);
    KQ_TRY(known->second.definition.check_match(kind, name));
    return &known->second.definition;
  }
  auto tree = reader();
  if (!tree.ok()) return TableError::storage(std::move(tree).error());
  KQ_TRY_ASSIGN(std::optional<TableDefinition> found, lookup_table(tree.value(), name, kind));
  // Moving the value out leaves the optional engaged, so `!found` still tells whether a table was
  // found.
  KnownDefinition entry{tree_.generation(), found ? std::move(*found) : TableDefinition{}, !found};
  if (known == known_definitions_.end()) {
    known = known_definitions_.emplace(std::string(name), std::move(entry)).first;
  } else {
    known->second = std::move(entry);
  }
  if (known->second.absent) return static_cast<const TableDefinition*>(nullptr);
  return &known->second.definition;
}

void TableTree::adopt_known_definitions(KnownDefinitions definitions) {
  known_definitions_ = std::move(definitions);
  // The entries carry generation numbers of another tree object, which mean nothing here;
  // restamping makes them count as current in this one.
  for (auto& [name, known] : known_definitions_) known.generation = tree_.generation();
}

TableTree::KnownDefinitions TableTree::take_unchanged_known_definitions(const std::optional<BtreeHeader>& begun_from) {
  // Every change of the tree advances its generation, a failed one too.
  KnownDefinitions out;
  // Both conditions are needed: the generation shows that this tree never changed, the root that
  // it started where the caller says. If either fails, the entries stay here and the result is
  // empty.
  if (tree_.generation() == first_generation_ && tree_.root() == begun_from) out.swap(known_definitions_);
  return out;
}

// Copies the bytes because the access guard they are read through ends with this call.
Result<std::optional<std::vector<uint8_t>>> TableTree::get_stored_definition(std::string_view name) const {
  KQ_TRY_ASSIGN(TableTreeReader tree, reader());
  KQ_TRY_ASSIGN(std::optional<AccessGuard> found, tree.get(name_bytes(name)));
  if (!found) return std::optional<std::vector<uint8_t>>();
  const auto value = found->value();
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(value.begin(), value.end()));
}

// The last close wins: a second update for the same name overwrites the first. A new name takes a
// spare map node if there is one and allocates only when there is none.
void TableTree::stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root, uint64_t length,
                                        bool root_written) {
  const PendingTableUpdate update{root, length, root_written};
  if (auto it = pending_table_updates_.find(name); it != pending_table_updates_.end()) {
    it->second = update;
  } else if (!spare_update_nodes_.empty()) {
    auto node = std::move(spare_update_nodes_.back());
    spare_update_nodes_.pop_back();
    // A map key may be changed only while its node is outside the map, so the name is set before
    // the insert. The find above has shown the name is not present, so the insert cannot collide.
    node.key().assign(name);
    node.mapped() = update;
    pending_table_updates_.insert(std::move(node));
  } else {
    pending_table_updates_.emplace(std::string(name), update);
  }
}

const PendingTableUpdate* TableTree::pending_update(std::string_view name) const {
  auto it = pending_table_updates_.find(name);
  return it == pending_table_updates_.end() ? nullptr : &it->second;
}

void TableTree::remove_pending_update(std::string_view name) {
  if (auto it = pending_table_updates_.find(name); it != pending_table_updates_.end())
    spare_update_nodes_.push_back(pending_table_updates_.extract(it));
}

// Uses the same cache as find_table but checks neither kind nor types, and returns the entry
// mutable so that the flush can edit the definition in place.
Result<TableTree::KnownDefinition*> TableTree::known_definition(std::string_view name) const {
  auto known = known_definitions_.find(name);
  if (known != known_definitions_.end() && known->second.generation == tree_.generation())
    return known->second.absent ? nullptr : &known->second;
  KQ_TRY_ASSIGN(std::optional<std::vector<uint8_t>> stored, get_stored_definition(name));
  KnownDefinition entry{tree_.generation(), TableDefinition{}, !stored};
  if (stored) {
    KQ_TRY_ASSIGN(entry.definition, TableDefinition::from_bytes(*stored));
  }
  if (known == known_definitions_.end()) {
    known = known_definitions_.emplace(std::string(name), std::move(entry)).first;
  } else {
    known->second = std::move(entry);
  }
  return known->second.absent ? nullptr : &known->second;
}

Status TableTree::flush_table_root_updates() {
  PendingUpdates updates;
  // Emptying the member first means that an early error return leaves no pending update behind.
  updates.swap(pending_table_updates_);
  // The nodes serve later closes, whatever happens below.
  struct Recycle {
    PendingUpdates& updates;
    SpareUpdateNodes& spare;
    ~Recycle() {
      while (!updates.empty()) spare.push_back(updates.extract(updates.begin()));
    }
  } recycle{updates, spare_update_nodes_};
  // Every definition is found before the first write, while the known ones are still current;
  // the writes change only their own names, so the known definitions stay current after them.
  const uint64_t before = tree_.generation();
  // The pointers stay valid while later lookups add entries, because std::map never moves its
  // nodes.
  std::vector<std::pair<const std::string*, KnownDefinition*>> found;
  found.reserve(updates.size());
  for (auto& [name, update] : updates) {
    KQ_TRY_ASSIGN(KnownDefinition * known, known_definition(name));
    // Every pending root belongs to a table an open found or created in this tree; only a
    // damaged tree can lose it.
    if (!known) return StorageError::corrupted(str_cat("Table '", name, "' vanished from its table tree"));
    found.emplace_back(&name, known);
  }
  // `found` holds one element per update in map order, so this iterator advances in step with the
  // loop. It has to move before the `continue` below, which is why the increment sits in the first
  // statement.
  auto update = updates.begin();
  PageAllocator allocator = context_.page_allocator();
  for (auto& [name, known] : found) {
    const PendingTableUpdate& pending = (update++)->second;
    TableDefinition& definition = known->definition;
    // A table that was opened and closed without a change needs no put, so it leaves the tree and
    // its generation alone.
    if (!pending.root_written && pending.root == definition.root) continue;
    std::optional<BtreeHeader> root = pending.root;
    // Only pages written by this transaction carry the deferred checksum; a committed root keeps
    // the one it has.
    if (root && allocator.uncommitted(root->root)) {
      KQ_TRY_ASSIGN(root->checksum,
                    finalize_checksums_recursive(allocator, root->root, width_or_variable(definition.fixed_key_width),
                                                 width_or_variable(definition.fixed_value_width)));
    }
    // Stale until every write succeeded.
    known->generation = before;
    // The cached definition is edited first and its bytes are then stored, so both agree. If the
    // put fails, the tree's generation has moved past `before` and the edited entry is no longer
    // served.
    definition.root = root;
    definition.length = pending.length;
    KQ_TRY(tree_.put(name_bytes(*name), DefinitionBytes(definition).bytes()));
  }
  // Restamps just the entries that were current when the flush began. If the writes take the
  // generation from 7 to 9, entries at 7 become 9, while one left at 5 stays stale.
  if (tree_.generation() != before)
    for (auto& [name, known] : known_definitions_)
      if (known.generation == before) known.generation = tree_.generation();
  return {};
}

TableTree::KnownDefinitions TableTree::take_current_known_definitions() {
  KnownDefinitions out;
  for (auto it = known_definitions_.begin(); it != known_definitions_.end();) {
    // Taken before the extraction, which moves the node `it` points at into the other map.
    auto next = std::next(it);
    if (it->second.generation == tree_.generation()) out.insert(known_definitions_.extract(it));
    it = next;
  }
  return out;
}

const TableDefinition* TableTree::current_known_definition(std::string_view name) const {
  auto known = known_definitions_.find(name);
  if (known == known_definitions_.end() || known->second.generation != tree_.generation() || known->second.absent)
    return nullptr;
  return &known->second.definition;
}

void TableTree::keep_known_definitions_after(std::string_view name, const TableDefinition& written, uint64_t before) {
  for (auto& [known_name, known] : known_definitions_)
    if (known.generation == before) known.generation = tree_.generation();
  // The loop above may have restamped the named table's old definition as current, so this entry
  // must replace it afterwards.
  KnownDefinition entry{tree_.generation(), written, false};
  if (auto known = known_definitions_.find(name); known != known_definitions_.end()) {
    known->second = std::move(entry);
  } else {
    known_definitions_.emplace(std::string(name), std::move(entry));
  }
}

// The destructor demands a tracker that records no pages, hence the close; what it returns is of
// no use once the changes are dropped.
void TableTree::clear_root_updates_and_close() {
  pending_table_updates_.clear();
  if (context_.allocated_pages) (void)context_.allocated_pages->close();
}

Result<bool, TableError> TableTree::delete_table(std::string_view name) {
  KQ_TRY_ASSIGN(std::optional<TableDefinition> definition, get_table(name, TableKind::Normal));
  if (!definition) return false;
  std::optional<BtreeHeader> root = definition->root;
  // A table closed earlier in this transaction has its newest root here, and walking the stored
  // root instead would free the wrong pages.
  if (const PendingTableUpdate* pending = pending_update(name)) root = pending->root;
  if (root) {
    std::vector<PageNumber> pages;
    const WalkContext walk{context_.mem.get(), false, width_or_variable(definition->fixed_key_width),
                           width_or_variable(definition->fixed_value_width)};
    // The whole list is collected before the first page is freed, since the walk still has to read
    // those pages. A failed walk returns with the table untouched.
    auto visited = btree_visit_pages_free(walk, root->root, pages);
    if (!visited.ok()) return TableError::storage(std::move(visited).error());
    PageAllocator allocator = context_.page_allocator();
    std::vector<PageNumber> committed;
    for (PageNumber page : pages) {
      // Splits the pages by origin. With pages 4, 9 and 12, of which this transaction wrote only
      // 9, page 9 is freed now and 4 and 12 are queued, because the last committed state still
      // refers to them.
      if (allocator.take_uncommitted(page)) {
        context_.mem->free(page, context_.allocated_pages.get());
      } else {
        committed.push_back(page);
      }
    }
    context_.freed->append(committed);
  }
  // A pending update left behind would make the next flush look for a definition that is gone and
  // report corruption.
  remove_pending_update(name);
  auto removed = tree_.remove(name_bytes(name));
  if (!removed.ok()) return TableError::storage(std::move(removed).error());
  const bool existed = removed.value().has_value();
  // Releases the guard on the removed value before the tree flushes its freed pages; `existed` is
  // read first because this assignment discards the result.
  removed = Result<std::optional<AccessGuard>>(std::optional<AccessGuard>());
  tree_.flush_freed_pages();
  return existed;
}

Result<const TableDefinition*, TableError> TableTree::find_freed_table(std::string_view name) const {
  KQ_TRY_ASSIGN(const TableDefinition* definition, find_table(name, TableKind::Normal));
  if (definition) KQ_TRY((definition->check_types<TransactionIdWithPaginationType, PageListType>(name)));
  return definition;
}

Result<std::optional<TableDefinition>, TableError> TableTree::get_freed_table(std::string_view name) const {
  KQ_TRY_ASSIGN(const TableDefinition* definition, find_freed_table(name));
  if (!definition) return std::optional<TableDefinition>();
  return std::optional<TableDefinition>(*definition);
}

// A pending root counts only for a table whose definition is stored; without one the result is
// empty.
Result<std::optional<TableDefinition>, TableError> TableTree::current_freed_table(std::string_view name) const {
  KQ_TRY_ASSIGN(std::optional<TableDefinition> definition, get_freed_table(name));
  if (definition) {
    if (const PendingTableUpdate* pending = pending_update(name)) {
      definition->root = pending->root;
      definition->length = pending->length;
    }
  }
  return definition;
}

// ---- freed-page tables ----

TableDefinition freed_table_definition(std::optional<BtreeHeader> root, uint64_t length) {
  TableDefinition d = TableDefinition::empty_of<TransactionIdWithPaginationType, PageListType>();
  d.root = root;
  d.length = length;
  return d;
}

// Both length checks run before `out` is touched. A list of 3 pages needs 2 + 8 * 3 = 26 bytes;
// bytes beyond that are ignored, as reserved values are usually longer than their list.
Status append_page_list(std::span<const uint8_t> value, std::vector<PageNumber>& out) {
  if (value.size() < 2) return StorageError::corrupted(str_cat("Page list of ", value.size(), " bytes"));
  const uint16_t n = load_u16(value.data());
  if (value.size() < 2 + 8 * size_t{n})
    return StorageError::corrupted(str_cat("Page list of ", value.size(), " bytes names ", n, " pages"));
  // Reserving at least double keeps repeated appends cheap. With 400 pages in a capacity of 400
  // and 10 more to come, it reserves 800 rather than 410, which the next call would outgrow.
  if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 2 * out.capacity()));
  for (size_t k = 0; k < n; ++k) out.push_back(PageNumber::from_le(load_u64(value.data() + 2 + 8 * k)));
  return {};
}

Result<std::vector<PageNumber>> decode_page_list(std::span<const uint8_t> value) {
  std::vector<PageNumber> pages;
  KQ_TRY(append_page_list(value, pages));
  return pages;
}

// Takes pages from the end, so shrinking the list moves nothing. For 900 pages and a chunk of 400,
// start is 500 and positions 500 to 899 are written, leaving 500 pages. The count is stored in 16
// bits, so a chunk may hold at most 65535 pages.
void fill_page_list(std::span<uint8_t> value, std::vector<PageNumber>& pages, size_t chunk) {
  const size_t total = pages.size();
  const size_t start = total >= chunk ? total - chunk : 0;
  VEXD_CHECK(value.size() >= page_list_length(total - start), "reserved page list is too short");
  uint16_t n = 0;
  for (size_t i = start; i < total; ++i, ++n) store_u64(value.data() + 2 + 8 * size_t{n}, pages[i].to_le());
  store_u16(value.data(), n);
  pages.resize(start);
}

// An empty result stands for a missing table as well as for one without pages.
Result<std::optional<BtreeHeader>> FreedPageTable::read_root(const TableTree& system, std::string_view name) {
  auto definition = system.find_freed_table(name);
  if (!definition.ok()) return definition.error().into_storage_error_system_table();
  if (!definition.value()) return std::optional<BtreeHeader>();
  if (const PendingTableUpdate* pending = system.pending_update(name)) return pending->root;
  return definition.value()->root;
}

Result<FreedPageTable> FreedPageTable::open(TableTree& system, std::string_view name) {
  auto found = system.find_freed_table(name);
  if (!found.ok()) return found.error().into_storage_error_system_table();
  std::optional<BtreeHeader> root;
  if (found.value()) {
    root = found.value()->root;
    // Read here because open_found drops the pending update.
    if (const PendingTableUpdate* pending = system.pending_update(name)) root = pending->root;
  } else {
    // A missing table is stored at once with no root, so that the flush later finds a definition
    // to update.
    KQ_TRY(system.tree().put(name_bytes(name), freed_table_definition(std::nullopt, 0).to_bytes()));
  }
  return open_found(system, name, root);
}

FreedPageTable FreedPageTable::open_found(TableTree& system, std::string_view name, std::optional<BtreeHeader> root) {
  // The open table now holds the root, and only close() stages it again; dropping the table
  // without close() would lose a root that was still pending.
  system.remove_pending_update(name);
  // This is a copy, so replacing the tracker below affects the freed-page tree alone and the
  // system tree keeps its own.
  AllocationContext context = system.context();
  // An idle tracker records nothing and stays idle: the system tree's own serves when it is one.
  if (!context.allocated_pages || context.allocated_pages->active()) context.allocated_pages = PageTracker::new_idle();
  return FreedPageTable(system, name, context.tree<TransactionIdWithPaginationType, PageListType>(root));
}

// With 900 pages and a chunk of 400, entry 0 gets positions 500 to 899, entry 1 gets 100 to 499
// and entry 2 gets 0 to 99, each in a value of 3202 bytes. An empty list stores nothing. The chunk
// must not be zero, or the list would never shrink.
Status FreedPageTable::store_page_list(TransactionId txn, std::vector<PageNumber> pages, size_t chunk) {
  for (uint64_t c = 0; !pages.empty(); ++c) {
    const auto key = TransactionIdWithPagination{txn.value, c}.to_bytes();
    KQ_TRY_ASSIGN(AccessGuardMut value, tree_.insert_reserve(key, page_list_length(chunk)));
    fill_page_list(value.value(), pages, chunk);
  }
  return {};
}

void FreedPageTable::close() {
  const std::optional<BtreeHeader>& root = tree_.root();
  // Tells the flush that the root page is new, so the update is written even if the headers
  // compare equal.
  const bool written = root && system_.context().uncommitted(root->root);
  system_.stage_update_table_root(name_, root, root ? root->length : 0, written);
}

}  // namespace vexd
