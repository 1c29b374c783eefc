// Helpers shared by the forms layer's source files; not part of its surface.
#pragma once

#include <variant>

#include "kq-ui/forms.h"

namespace kqui {

inline constexpr RuntimeError kIllegalCall{5};
inline constexpr RuntimeError kTypeMismatch{13};
inline constexpr RuntimeError kUnavailable{73};
inline constexpr RuntimeError kPathNotFound{76};
inline constexpr RuntimeError kElementMissing{340};
inline constexpr RuntimeError kNotAnArray{343};
inline constexpr RuntimeError kAlreadyLoaded{360};
inline constexpr RuntimeError kNotUnloadable{361};
inline constexpr RuntimeError kDesignTime{362};
inline constexpr RuntimeError kReadOnly{383};
inline constexpr RuntimeError kAlreadyShown{400};
inline constexpr RuntimeError kModalShown{401};
inline constexpr RuntimeError kNotTopModal{402};
inline constexpr RuntimeError kMdiModal{403};
inline constexpr RuntimeError kBadObject{420};
inline constexpr RuntimeError kNotApplicable{421};
inline constexpr RuntimeError kNoProperty{422};

// An element reference that names an entry of the element map (element 0 is the object itself).
inline bool names_element(const ObjRef& ref) {
  return ref.kind == kqruntime::ObjRefKind::Element && ref.element != 0;
}

// The key of an object in the per-object maps and the form of a focus or container reference:
// element 0 is the design-time object itself.
inline ObjRef map_key(const ObjRef& ref) { return names_element(ref) ? ref : ObjRef::plain(ref.object); }

inline bool is_true(const PropertyValue& v) { return std::holds_alternative<bool>(v) && std::get<bool>(v); }

}  // namespace kqui
