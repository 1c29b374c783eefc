// The engine's results: kqbase's checked Result with StorageError as the default error.
#pragma once

#include "kq-base/result.h"
#include "vexd/error.h"

namespace vexd {

template <class T, class E = StorageError>
using Result = kqbase::Result<T, E>;
using Status = Result<void>;
using kqbase::Err;

}  // namespace vexd
