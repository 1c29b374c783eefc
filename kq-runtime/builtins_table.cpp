// The built-in table, made from KQ_BUILTINS: ids 0 to 156 in their fixed order. An id whose handler
// this runtime does not hold gets builtin_unavailable, which raises error 73, never a silent no-op.
#include "kq-runtime/builtins.h"

namespace kqruntime {

namespace {

#define KQ_BUILTIN_ID(id, name, handler) id,
constexpr std::uint16_t kListedIds[] = {KQ_BUILTINS(KQ_BUILTIN_ID, KQ_BUILTIN_ID)};
#undef KQ_BUILTIN_ID

constexpr bool ids_follow_positions() {
  for (std::size_t i = 0; i < std::size(kListedIds); ++i)
    if (kListedIds[i] != i) return false;
  return true;
}
static_assert(kBuiltinCount == 157 && ids_follow_positions(), "KQ_BUILTINS lists ids 0 to 156 in order");

}  // namespace

const std::array<BuiltinEntry, kBuiltinCount> builtin_table = {{
#define KQ_BUILTIN_HELD(id, name, handler) {handler, #handler, #name},
#define KQ_BUILTIN_UNAVAILABLE(id, name, handler) {builtin_unavailable, #handler, #name},
    KQ_BUILTINS(KQ_BUILTIN_HELD, KQ_BUILTIN_UNAVAILABLE)
#undef KQ_BUILTIN_HELD
#undef KQ_BUILTIN_UNAVAILABLE
}};

}  // namespace kqruntime
