// The render pass: every shown form painted into the text screen, bottom-most first, with its
// controls, its menu bar and its open drop-down menus, in the forms colours.
//
// Each pass repaints from scratch and keeps no state; it runs only while the forms are marked
// changed. Characters reach the screen only through locate and write_clipped, so only the screen's
// edges cut a picture; nothing is clipped to a form or a container.
#include <algorithm>

#include "kq-runtime/context.h"
#include "kq-runtime/screen.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

namespace {

using K = ControlKind;
using kqruntime::TextScreen;

struct Colours {
  std::uint8_t fg;
  std::uint8_t bg;
};
constexpr Colours kFormColours{7, 0};      // a form's own lines, menu titles and drop-downs
constexpr Colours kHighlight{15, 1};       // the focused control, the open title, the chosen item
constexpr Colours kDisabled{8, 0};

// A stored colour value: its low 8 bits; a foreground of 16 or more is taken as a bright one.
std::uint8_t foreground_of(std::int32_t value) {
  const auto c = static_cast<std::uint8_t>(value & 0xFF);
  return c < 16 ? c : static_cast<std::uint8_t>((c & 7) | 8);
}
std::uint8_t background_of(std::int32_t value) { return static_cast<std::uint8_t>(value & 7); }

void write_lines(TextScreen& screen, const std::vector<std::string>& lines, std::int64_t row, std::int64_t column,
                 Colours colours) {
  screen.fg = colours.fg;
  screen.bg = colours.bg;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto r = static_cast<std::uint64_t>(row) + i;
    if (!screen.locate(r + 1, static_cast<std::uint64_t>(column) + 1)) continue;
    screen.write_clipped(lines[i]);
  }
}

class RenderPass {
 public:
  RenderPass(const FormsState& forms, TextScreen& screen) : f_(forms), screen_(screen) {}

  void draw_form(std::uint16_t form, const ScreenRect& rect) {
    write_lines(screen_, f_.object_lines(ObjRef::plain(form), rect.width, rect.height), rect.row, rect.column,
                kFormColours);
    std::int64_t bar_column = rect.column + 1;
    for (const ObjRef& ref : f_.drawing_order(form)) {
      const FormObject* o = f_.find(ref);
      if (!o) continue;
      if (o->kind == K::Menu) {
        if (is_title(ref, form)) {
          const std::string caption = f_.display_caption(ref);
          write_lines(screen_, {" " + caption + " "}, rect.row + 1, bar_column, title_colours(ref));
          bar_column += static_cast<std::int64_t>(kqruntime::count_chars(caption)) + 2;
        }
        continue;
      }
      if (o->kind == K::Timer || !f_.bool_property(ref, "VISIBLE")) continue;
      const auto r = f_.screen_rect(ref);
      if (!r) continue;
      write_lines(screen_, f_.object_lines(ref, r->width, r->height), r->row, r->column, control_colours(ref));
    }
    // An open drop-down list lies over the controls drawn after its combo box.
    if (const auto open = open_drop_down_on(f_, form)) {
      const auto r = f_.screen_rect(*open);
      write_lines(screen_, f_.object_lines(*open, r->width, r->height), r->row, r->column, control_colours(*open));
    }
    if (!f_.menu_stack.empty() && f_.form_of(f_.menu_stack.front()) == form) draw_drop_downs(form, rect);
  }

 private:
  // A visible menu whose container is the form itself through a plain reference.
  bool is_title(const ObjRef& menu, std::uint16_t form) const {
    const auto container = f_.parent_of(menu);
    return container && *container == ObjRef::plain(form) && f_.bool_property(menu, "VISIBLE");
  }

  Colours title_colours(const ObjRef& menu) const {
    if (!f_.menu_stack.empty() && f_.menu_stack.front() == menu) return kHighlight;
    return f_.bool_property(menu, "ENABLED") ? kFormColours : kDisabled;
  }

  Colours control_colours(const ObjRef& ref) const {
    const bool enabled = f_.bool_property(ref, "ENABLED");
    if (f_.focus == ref && enabled) return kHighlight;
    if (!enabled) return kDisabled;
    return {foreground_of(f_.int_property(ref, "FORECOLOR").value_or(0)),
            background_of(f_.int_property(ref, "BACKCOLOR").value_or(7))};
  }

  void draw_drop_downs(std::uint16_t form, const ScreenRect& rect) {
    const std::vector<ObjRef>& stack = f_.menu_stack;
    std::int64_t column = rect.column + 1;
    for (const ObjRef& ref : f_.drawing_order(form)) {
      if (ref == stack.front()) break;
      const FormObject* o = f_.find(ref);
      if (o && o->kind == K::Menu && is_title(ref, form))
        column += static_cast<std::int64_t>(kqruntime::count_chars(f_.display_caption(ref))) + 2;
    }
    std::int64_t row = rect.row + 2;
    const auto screen_cols = static_cast<std::int64_t>(screen_.cols());
    for (std::size_t k = 0; k < stack.size(); ++k) {
      const std::vector<ObjRef> items = f_.menu_children(stack[k]);
      if (items.empty()) return;
      std::int64_t width = 6;
      for (const ObjRef& item : items) width = std::max(width, f_.menu_item_width(item));
      width = std::min(width, std::max<std::int64_t>(screen_cols - column, 1));
      const std::int64_t inner = std::max<std::int64_t>(width - 2, 0);
      std::vector<std::string> lines = box_lines(width, static_cast<std::int64_t>(items.size()) + 2, {}, false);
      const ObjRef* chosen = k + 1 < stack.size() ? &stack[k + 1] : nullptr;
      std::optional<std::size_t> chosen_at;
      for (std::size_t j = 0; j < items.size(); ++j) {
        const ObjRef& item = items[j];
        const std::string caption = f_.display_caption(item);
        std::string line;
        if (f_.bool_property(item, "SEPARATOR") || caption == "-") {
          line = "├";
          for (std::int64_t n = 0; n < inner; ++n) line += "─";
          line += "┤";
        } else {
          std::string text = f_.bool_property(item, "CHECKED") ? "√ " : "  ";
          text += caption;
          if (const std::string shortcut = f_.text_property(item, "SHORTCUT"); !shortcut.empty()) text += " " + shortcut;
          line = "│" + fit_to_width(text, inner) + "│";
        }
        lines[j + 1] = std::move(line);
        if (chosen && item == *chosen) chosen_at = j;
      }
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool highlighted = chosen_at && i == *chosen_at + 1;
        write_lines(screen_, {lines[i]}, row + static_cast<std::int64_t>(i), column,
                    highlighted ? kHighlight : kFormColours);
      }
      if (!chosen_at) return;
      // The submenu's left border covers this box's right border, on the chosen item's row.
      column += width - 1;
      row += static_cast<std::int64_t>(*chosen_at) + 1;
    }
  }

  const FormsState& f_;
  TextScreen& screen_;
};

}  // namespace

std::int64_t FormsState::menu_item_width(const ObjRef& menu) const {
  std::int64_t width = static_cast<std::int64_t>(kqruntime::count_chars(display_caption(menu))) + 4;
  if (const std::string shortcut = text_property(menu, "SHORTCUT"); !shortcut.empty())
    width += static_cast<std::int64_t>(kqruntime::count_chars(shortcut)) + 1;
  return width;
}

void FormsState::render(kqruntime::RuntimeContext& ctx) { render(ctx.screen); }

void FormsState::render(TextScreen& screen) {
  // Called after every statement: nothing but this test while nothing changed.
  if (!changed || !showing || z_order.empty()) return;
  std::vector<std::pair<std::uint16_t, ScreenRect>> drawable;
  for (std::uint16_t form : z_order) {
    const auto rect = screen_rect(ObjRef::plain(form));
    if (rect && rect->width > 2 && rect->height > 1) drawable.emplace_back(form, *rect);
  }
  if (drawable.empty()) {
    changed = false;
    return;
  }
  const std::uint64_t row = screen.cursor_row, column = screen.cursor_col;
  const std::uint8_t fg = screen.fg, bg = screen.bg;
  const bool cursor_visible = screen.cursor_visible;

  screen.fg = kFormColours.fg;
  screen.bg = kFormColours.bg;
  screen.clear_view();
  RenderPass pass(*this, screen);
  for (const auto& [form, rect] : drawable) pass.draw_form(form, rect);

  screen.fg = foreground_of(fg);
  screen.bg = background_of(bg);
  screen.locate(std::min(screen.rows(), row + 1), std::min(screen.cols(), column + 1));
  screen.cursor_visible = cursor_visible;
  screen.dirty = true;
  changed = false;
}

}  // namespace kqui
