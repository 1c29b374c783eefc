// The picture of each form and control: the text lines drawn from its top-left cell downward, and
// the primitives they are built from (displayed captions, boxes, texts fitted to a cell count).
//
// Pictures are plain text: colours and positions belong to the render pass. Inside this file a
// line is a string of scalar values, so that characters can be laid over a line one by one; the
// interface hands out UTF-8. Widths and heights come from screen rectangles, at most 254 cells for
// a program's objects and the screen size for a dialog's form, so every picture stays small.
#include <algorithm>

#include "kq-runtime/screen.h"
#include "kq-runtime/utf8.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

namespace {

using K = ControlKind;
using Line = std::u32string;
using Picture = std::vector<Line>;

struct Glyphs {
  char32_t top_left, top_right, bottom_left, bottom_right, vertical, horizontal;
};
constexpr Glyphs kSingle{U'┌', U'┐', U'└', U'┘', U'│', U'─'};
constexpr Glyphs kDouble{U'╔', U'╗', U'╚', U'╝', U'║', U'═'};
constexpr char32_t kLeftArrow = U'◄', kRightArrow = U'►', kUpArrow = U'▲', kDownArrow = U'▼';
constexpr char32_t kThumb = U'□', kBullet = U'•';

// The loop has no step of its own: next_scalar moves i past what it read. A scalar takes at least
// one byte, so the byte count reserves enough.
Line decode(std::string_view text) {
  Line out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(kqruntime::next_scalar(text, i));
  return out;
}

std::string encode(const Line& line) {
  std::string out;
  out.reserve(line.size());
  for (char32_t c : line) kqruntime::append_scalar(out, c);
  return out;
}

std::int64_t chars(const Line& line) { return static_cast<std::int64_t>(line.size()); }

// Cuts or pads a text to n screen cells. Control characters become blanks first, so a tab or a
// line break cannot disturb a row. It stops at the first character that does not fit: with n = 3,
// two narrow characters and then one of two cells leave one cell over, which is filled with a
// blank. A negative n gives an empty line.
Line fit(const Line& text, std::int64_t n) {
  Line out;
  std::int64_t used = 0;
  for (char32_t c : text) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    const auto cells = static_cast<std::int64_t>(kqruntime::char_cells(c));
    if (cells > n - used) break;
    out.push_back(c);
    used += cells;
  }
  if (n > used) out.append(static_cast<std::size_t>(n - used), U' ');
  return out;
}

// A negative count is taken as zero; cast to an unsigned size it would ask for a huge string.
Line blanks(std::int64_t n) { return Line(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), U' '); }

// Exactly max(height, 2) lines of max(width, 2) characters.
Picture box(std::int64_t width, std::int64_t height, const Line& caption, bool double_lines) {
  const Glyphs& g = double_lines ? kDouble : kSingle;
  const std::int64_t w = std::max<std::int64_t>(width, 2), h = std::max<std::int64_t>(height, 2);
  const auto inner = static_cast<std::size_t>(w - 2);
  Picture lines;
  lines.reserve(static_cast<std::size_t>(h));
  Line top = g.top_left + Line(inner, g.horizontal) + g.top_right;
  // A titled border needs five columns: two corners, a blank on either side of the caption and one
  // character of it.
  if (!caption.empty() && width >= 5) {
    // Counted in characters from the second one on; the top-right corner always stays.
    const Line titled = U" " + caption + U" ";
    // With width 8 and the caption "Save as", the six places between the corners take " Save " and
    // the rest is dropped.
    for (std::size_t k = 0; k < titled.size() && 1 + k < top.size() - 1; ++k) top[1 + k] = titled[k];
  }
  lines.push_back(std::move(top));
  for (std::int64_t i = 0; i < h - 2; ++i) lines.push_back(g.vertical + Line(inner, U' ') + g.vertical);
  lines.push_back(g.bottom_left + Line(inner, g.horizontal) + g.bottom_right);
  return lines;
}

Picture blank_area(std::int64_t width, std::int64_t height) {
  return Picture(static_cast<std::size_t>(height), blanks(width));
}

// The first `limit` lines of a text: split at LF, a CR right before the LF dropped; a final LF
// starts no line and an empty text has none.
Picture text_lines(const Line& text, std::int64_t limit) {
  Picture lines;
  std::size_t start = 0;
  // For "a", CR, LF, LF, "b", LF the lines are "a", an empty one and "b": the last LF moves start
  // to the end of the text and the loop stops.
  while (start < text.size() && static_cast<std::int64_t>(lines.size()) < limit) {
    std::size_t lf = text.find(U'\n', start);
    if (lf == Line::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == U'\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// Drops single ampersands and turns a double one into one: "&Save && E&xit" shows as "Save &
// Exit". A lone ampersand at the end vanishes too.
Line display_caption_of(std::string_view caption) {
  const Line raw = decode(caption);
  Line out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != U'&') {
      out.push_back(raw[i]);
    } else if (i + 1 < raw.size() && raw[i + 1] == U'&') {
      out.push_back(U'&');
      ++i;
    }
  }
  return out;
}

// Draws one object at one size. picture picks the drawing by kind, and the private methods read
// the properties from the forms state, which is held by reference and must outlive the painter.
// The size is raised to at least 1 by 1, so there is a first row and column to draw on; a picture
// may still have fewer lines than the height, as for a check box.
class Painter {
 public:
  Painter(const FormsState& forms, const ObjRef& ref, std::int64_t width, std::int64_t height)
      : f_(forms), ref_(ref), w_(std::max<std::int64_t>(width, 1)), h_(std::max<std::int64_t>(height, 1)) {}

  Picture picture(K kind) const {
    switch (kind) {
      case K::Form: return box(w_, h_, caption(), border_is(3) || border_is(4));
      case K::CheckBox: {
        const auto v = integer("VALUE");
        const char32_t mark = v == 1 ? U'x' : v == 2 ? U'-' : U' ';
        return {fit(U"[" + Line(1, mark) + U"] " + caption(), w_)};
      }
      case K::ComboBox: return combo_box();
      case K::CommandButton: return command_button();
      case K::DirectoryList:
      case K::FileList:
      case K::ItemList: return list_rows(w_, h_);
      case K::DriveList: {
        const auto* items = f_.items_of(map_key(ref_));
        const Line first = items && !items->empty() ? decode(items->front()) : Line(U"\\");
        return {fit(first + U" ▼", w_)};
      }
      case K::Frame: return box(w_, h_, caption(), false);
      case K::HorizontalScrollBar: return {horizontal_bar()};
      case K::Label: return label();
      case K::OptionButton: {
        const auto v = integer("VALUE");
        return {fit(U"(" + Line(1, v && *v != 0 ? kBullet : U' ') + U") " + caption(), w_)};
      }
      case K::PictureBox: return picture_box();
      case K::TextField: return text_box();
      case K::VerticalScrollBar: return vertical_lines(true);
      case K::SpinControl:
        if (integer("STYLE") == 1) return {fit(U"◄ ►", w_)};
        return vertical_lines(false);
      case K::Menu:
      case K::Timer:
      case K::ScreenObject: break;
    }
    return {};
  }

  // Takes its size as arguments instead of using w_ and h_, since a combo box asks for a list one
  // row shorter than itself. Items are shown from the first one on, without scrolling, and those
  // past height - 2 are left out.
  Picture list_rows(std::int64_t width, std::int64_t height) const {
    Picture lines = box(width, height, {}, false);
    // box gives at least two lines, so heights of 0 and 1 are cut back here.
    lines.resize(static_cast<std::size_t>(std::max<std::int64_t>(height, 0)));
    for (Line& line : lines) line = fit(line, width);
    if (width <= 2) return lines;
    const auto* items = f_.items_of(map_key(ref_));
    if (!items) return lines;
    const std::int64_t selected = integer("LISTINDEX").value_or(-1);
    for (std::int64_t i = 0; i < height - 2 && i < static_cast<std::int64_t>(items->size()); ++i) {
      // Border, mark, text and border: at width 10 the text gets 7 cells.
      lines[static_cast<std::size_t>(i + 1)] = U"│" + Line(1, selected == i ? U'>' : U' ') +
                                               fit(decode((*items)[static_cast<std::size_t>(i)]), width - 3) + U"│";
    }
    return lines;
  }

 private:
  std::optional<std::int32_t> integer(std::string_view name) const { return f_.int_property(ref_, name); }
  bool border_is(std::int32_t style) const { return integer("BORDERSTYLE") == style; }
  Line caption() const { return display_caption_of(f_.text_property(ref_, "CAPTION")); }

  Picture combo_box() const {
    const Line text = decode(f_.list_text(ref_));
    const bool fixed_list = integer("STYLE") == 2;
    // A fixed list keeps three cells for the brackets and the arrow, so at width 12 the text has 9
    // and the arrow stays in sight. In the other styles the arrow follows the text, and a long
    // text pushes it out of the line.
    const Line first = fixed_list ? U"[" + fit(text, std::max<std::int64_t>(w_ - 3, 0)) + U"]▼" : text + U" ▼";
    Picture lines{fit(first, w_)};
    const bool dropped = !f_.open_drop_down.is_none() && map_key(f_.open_drop_down) == map_key(ref_);
    // STYLE 1 shows its list without being opened. The list gets the h_ - 1 rows below the text
    // line.
    if (integer("STYLE") == 1 || dropped) {
      for (Line& row : list_rows(w_, h_ - 1)) lines.push_back(std::move(row));
      lines.resize(std::min(lines.size(), static_cast<std::size_t>(h_)));
    }
    return lines;
  }

  Picture command_button() const {
    if (h_ == 1) return {fit(U"<" + caption() + U">", w_)};
    if (h_ == 2) return box(w_, 2, caption(), false);
    Picture lines = box(w_, h_, {}, false);
    if (w_ > 2) lines[static_cast<std::size_t>(h_ / 2)] = U"│" + fit(caption(), w_ - 2) + U"│";
    return lines;
  }

  Line horizontal_bar() const {
    const std::int64_t lo = integer("MIN").value_or(0), hi = integer("MAX").value_or(32767);
    const std::int64_t value = integer("VALUE").value_or(static_cast<std::int32_t>(lo));
    Line track(static_cast<std::size_t>(std::max<std::int64_t>(w_ - 2, 0)), U'─');
    if (!track.empty()) {
      // Kept on the track also for a MIN above MAX or a VALUE outside MIN to MAX.
      const std::int64_t p = hi == lo ? 0 : (w_ - 3) * (value - lo) / (hi - lo);
      // At width 12 with MIN 0, MAX 100 and VALUE 50 the offset is 9 * 50 / 100 = 4, on a track
      // numbered 0 to 9. Equal MIN and MAX give 0, which avoids a division by zero.
      track[static_cast<std::size_t>(std::clamp<std::int64_t>(p, 0, w_ - 3))] = kThumb;
    }
    return kLeftArrow + track + kRightArrow;
  }

  // A vertical scroll bar (arrows, track and the thumb on the middle line) or a vertical spin
  // control (arrows around blank lines); one column wide.
  Picture vertical_lines(bool scroll_bar) const {
    Picture lines{Line(1, kUpArrow)};
    if (h_ == 1) return lines;
    for (std::int64_t i = 1; i < h_ - 1; ++i) {
      const char32_t c = !scroll_bar ? U' ' : (h_ >= 3 && i == h_ / 2) ? kThumb : U'│';
      lines.push_back(Line(1, c));
    }
    lines.push_back(Line(1, kDownArrow));
    return lines;
  }

  Line aligned(const Line& text) const {
    switch (integer("ALIGNMENT").value_or(0)) {
      case 1:
        // Not fitted: a caption of the label's width or more runs past its right edge.
        return chars(text) < w_ ? blanks(w_ - chars(text)) + text : text;
      // An odd blank goes to the right: 5 characters in 10 cells get 2 blanks before them, and fit
      // adds 3 after.
      case 2: return fit(blanks(chars(text) < w_ ? (w_ - chars(text)) / 2 : 0) + text, w_);
      default: return fit(text, w_);
    }
  }

  Picture label() const {
    const std::int32_t border = integer("BORDERSTYLE").value_or(0);
    if (border != 0) return box(w_, h_, caption(), border == 2);
    const Line text = caption();
    // A label of more than one row shows each line of its caption on a row of its own.
    Picture lines = h_ > 1 ? text_lines(text, h_) : Picture{};
    // A caption without a second line, or a label one row high, becomes one line; left or centred,
    // its line breaks turn into blanks in fit.
    if (lines.size() < 2) return {aligned(text)};
    for (Line& line : lines) line = aligned(line);
    return lines;
  }

  Picture picture_box() const {
    // The thickness of the border. It takes a BORDERSTYLE of exactly 0 to remove it; an absent one
    // counts as a border.
    const std::int64_t b = border_is(0) ? 0 : 1;
    Picture lines = b == 1 ? box(w_, h_, {}, border_is(2)) : blank_area(w_, h_);
    const auto it = f_.printed_text.find(map_key(ref_));
    if (it == f_.printed_text.end()) return lines;
    const auto& printed = it->second;
    for (std::int64_t i = 0; i < h_ - 2 * b && i < static_cast<std::int64_t>(printed.size()); ++i) {
      Line& line = lines[static_cast<std::size_t>(b + i)];
      Line inner = fit(decode(printed[static_cast<std::size_t>(i)]), std::max<std::int64_t>(w_ - 2 * b, 0));
      // The side borders are kept from the line that box drew, so they match its single or double
      // style.
      line = b == 1 ? line.front() + inner + line.back() : std::move(inner);
    }
    return lines;
  }

  Picture text_box() const {
    const std::int64_t b = border_is(0) ? 0 : 1;
    const bool multi = f_.bool_property(ref_, "MULTILINE");
    // SCROLLBARS counts only with MULTILINE. Bit 1 asks for the horizontal bar and bit 2 for the
    // vertical one, so 3 gives both.
    const std::int32_t bars = multi ? integer("SCROLLBARS").value_or(0) : 0;
    const std::int64_t horizontal = (bars & 1) != 0 ? 1 : 0;
    const bool vertical = (bars & 2) != 0;
    // A box 20 wide and 6 high with a border and both bars has 6 - 2 - 1 = 3 text rows of 20 - 2 -
    // 1 = 17 cells.
    const std::int64_t rows = std::max<std::int64_t>(h_ - 2 * b - horizontal, 0);
    const std::int64_t piece = std::max<std::int64_t>(w_ - 2 * b - (vertical ? 1 : 0), 1);
    Picture lines = b == 1 ? box(w_, h_, {}, false) : blank_area(w_, h_);
    // Ignores a place below or to the right of the picture, so the loops that follow need no
    // checks for very small boxes. pos must not be negative.
    const auto place = [&](std::int64_t row, std::int64_t pos, char32_t c) {
      if (row < 0 || row >= static_cast<std::int64_t>(lines.size())) return;
      Line& line = lines[static_cast<std::size_t>(row)];
      if (pos < chars(line)) line[static_cast<std::size_t>(pos)] = c;
    };

    // The pieces of the lines fill the text rows from the very first; nothing scrolls.
    // Every line fills one row at least.
    const Picture paragraphs = text_lines(decode(f_.text_property(ref_, "TEXT")), multi ? rows : 1);
    std::int64_t row = 0;
    for (const Line& paragraph : paragraphs) {
      // A paragraph is cut at a fixed number of characters, not at words: 23 characters with a
      // piece of 10 start at 0, 10 and 20 and fill three rows. The test for from == 0 gives an
      // empty paragraph its row.
      for (std::size_t from = 0; row < rows && (from < paragraph.size() || from == 0); from += static_cast<std::size_t>(piece)) {
        const Line fitted = fit(paragraph.substr(std::min(from, paragraph.size()), static_cast<std::size_t>(piece)), piece);
        for (std::size_t k = 0; k < fitted.size(); ++k) place(b + row, b + static_cast<std::int64_t>(k), fitted[k]);
        ++row;
      }
      if (row >= rows) break;
    }

    // The bar stands in the column that piece left free: column 18, counted from 0, in a box 20
    // wide with a border.
    if (vertical && 2 * b + horizontal < h_) {
      for (std::int64_t i = 0; i < rows; ++i) {
        const char32_t c = i == 0 ? kUpArrow : i == rows - 1 ? kDownArrow : U'│';
        place(b + i, std::max<std::int64_t>(w_ - 1 - b, 0), c);
      }
    }
    if (horizontal == 1) {
      // The bar is as long as a piece, so with both bars the corner under the vertical one stays
      // blank.
      for (std::int64_t k = 0; k < piece; ++k) {
        const char32_t c = k == 0 ? kLeftArrow : k == piece - 1 ? kRightArrow : U'─';
        place(b + rows, b + k, c);
      }
    }
    return lines;
  }

  const FormsState& f_;
  ObjRef ref_;
  std::int64_t w_, h_;
};

std::vector<std::string> encoded(const Picture& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const Line& line : lines) out.push_back(encode(line));
  return out;
}

}  // namespace

std::string fit_to_width(std::string_view text, std::int64_t cells) { return encode(fit(decode(text), cells)); }

// The caption is taken as it stands: ampersands are kept, unlike in the captions that Painter
// reads.
std::vector<std::string> box_lines(std::int64_t width, std::int64_t height, std::string_view caption,
                                   bool double_lines) {
  return encoded(box(width, height, decode(caption), double_lines));
}

std::string FormsState::display_caption(const ObjRef& ref) const {
  return encode(display_caption_of(text_property(ref, "CAPTION")));
}

// An unknown object has no lines. The size is raised to 1 here as well, because Painter::list_rows
// works with its arguments and not with the painter's own size.
std::vector<std::string> FormsState::list_rows(const ObjRef& ref, std::int64_t width, std::int64_t height) const {
  if (!find(ref)) return {};
  return encoded(Painter(*this, ref, width, height).list_rows(std::max<std::int64_t>(width, 1),
                                                              std::max<std::int64_t>(height, 1)));
}

std::vector<std::string> FormsState::object_lines(const ObjRef& ref, std::int64_t width, std::int64_t height) const {
  const FormObject* o = find(ref);
  if (!o) return {};
  return encoded(Painter(*this, ref, width, height).picture(o->kind));
}

}  // namespace kqui
