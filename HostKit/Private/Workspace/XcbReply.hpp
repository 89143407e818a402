#pragma once

#include <cstdlib>
#include <memory>

namespace tolvane::hostkit::detail {

// xcb hands every reply over as malloc'd memory that the caller frees.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace tolvane::hostkit::detail
