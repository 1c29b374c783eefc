// Containment queries for drawing, hit tests, the TAB order and menus: screen rectangles, a form's
// objects in drawing order and the visible items of a menu. They change nothing and load nothing.
//
// Every walk up the containers takes at most n steps, n the number of objects plus loaded elements,
// so a PARENT cycle cannot hang a query.
#include <algorithm>
#include <set>

#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

namespace {

std::int64_t offset(const FormsState& forms, const ObjRef& ref, std::string_view name) {
  return std::max<std::int64_t>(forms.int_property(ref, name).value_or(0), 0);
}

std::int64_t extent(const FormsState& forms, const ObjRef& ref, std::string_view name) {
  return std::max<std::int64_t>(forms.int_property(ref, name).value_or(1), 1);
}

}  // namespace

std::optional<ScreenRect> FormsState::screen_rect(const ObjRef& ref) const {
  if (!find(ref)) return std::nullopt;
  ScreenRect r{offset(*this, ref, "LEFT"), offset(*this, ref, "TOP"), extent(*this, ref, "WIDTH"),
               extent(*this, ref, "HEIGHT")};
  const std::size_t n = objects.size() + elements.size();
  std::optional<ObjRef> c = parent_of(ref);
  for (std::size_t steps = 0; c && steps < n; ++steps) {
    if (!find(*c)) return std::nullopt;
    r.column += offset(*this, *c, "LEFT");
    r.row += offset(*this, *c, "TOP");
    c = parent_of(*c);
  }
  return r;
}

std::vector<ObjRef> FormsState::drawing_order(std::uint16_t form) const {
  std::vector<ObjRef> out;
  const std::size_t n = objects.size() + elements.size();
  if (n == 0) return out;
  std::set<ObjRef> listed;
  const auto form_reached = [&](const ObjRef& r) -> std::optional<std::uint16_t> {
    std::optional<ObjRef> at = r;
    for (std::size_t steps = 0; at && steps < n; ++steps) {
      const FormObject* o = find(*at);
      if (!o) return std::nullopt;
      if (o->kind == ControlKind::Form) return at->object;
      at = parent_of(*at);
    }
    return std::nullopt;
  };
  for (const ObjRef& r : all_objects()) {
    if (form_reached(r) != form || r.object == form) continue;
    std::vector<ObjRef> chain;
    for (std::optional<ObjRef> at = r; at && at->object != form; at = parent_of(*at)) {
      if (listed.count(*at)) break;
      chain.push_back(*at);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out.push_back(*it);
      listed.insert(*it);
    }
  }
  return out;
}

std::optional<ObjRef> open_drop_down_on(const FormsState& forms, std::uint16_t form) {
  const ObjRef& open = forms.open_drop_down;
  const FormObject* o = open.is_none() ? nullptr : forms.find(open);
  if (!o || o->kind != ControlKind::ComboBox || forms.form_of(open) != form || !forms.bool_property(open, "VISIBLE") ||
      !forms.screen_rect(open))
    return std::nullopt;
  return open;
}

std::vector<ObjRef> FormsState::menu_children(const ObjRef& ref) const {
  std::vector<ObjRef> out;
  if (ref.is_none()) return out;
  for (const ObjRef& m : all_objects()) {
    const FormObject* o = find(m);
    if (!o || o->kind != ControlKind::Menu) continue;
    const auto container = parent_of(m);
    if (container && *container == ref && bool_property(m, "VISIBLE")) out.push_back(m);
  }
  return out;
}

}  // namespace kqui
