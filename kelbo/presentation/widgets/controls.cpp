/*
 * Implements labels that keep words whole or shrink to fit, a press-animating base for buttons and
 * a toggle, and glass-painted boxes. Text styling goes through applyTextStyle(), which ends in
 * keepWordsWhole(), so a styled label marks its words again when its text, wrapping or width
 * changes. Pointer and key input reaches PressableScale, where state_ decides on press and tap,
 * syncTargets() sets the animation targets and on_draw() reads the animated values. A tap's action
 * is posted to the loop rather than run inside the event, and two pointers shared by all controls
 * record whose action is running and whose ran last.
 */
#include "kelbo/presentation/widgets/controls.h"

#include <glibmm/main.h>
#include <pango/pango.h>

#include <gdk/gdkkeysyms.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "kelbo/presentation/widgets/screen_metrics.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {
constexpr auto kScaleDuration = std::chrono::milliseconds(90);
constexpr auto kOpacityDuration = std::chrono::milliseconds(150);
constexpr auto kHighlightDuration = std::chrono::milliseconds(120);
constexpr auto kToggleDuration = std::chrono::milliseconds(180);
constexpr double kDisabledOpacity = 0.5;
constexpr double kPillRadius = 32;
constexpr double kPressRadius = 12;
constexpr ui::Colour kNearBlack{0.04, 0.05, 0.08, 1};
constexpr const char* kFontFamily = "Noto Sans";
// Control whose tap action is running, null outside one. The posted callback holds the reference
// that keeps it valid.
GtkWidget* g_activating = nullptr;
GtkWidget* g_lastActivated = nullptr;  // weak
}  // namespace

// Replaces the label's whole attribute list, word marks included, so keepWordsWhole() must come
// last to put the marks back.
void applyTextStyle(Gtk::Label& label, const TextStyle& style) {
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_family_new(kFontFamily));
  pango_attr_list_insert(
      attrs, pango_attr_size_new_absolute(static_cast<int>(std::lround(style.size * PANGO_SCALE))));
  pango_attr_list_insert(attrs, pango_attr_weight_new(static_cast<PangoWeight>(style.weight)));
  // Spreads 0..1 over 16 bits, so 0.5 gives 32768. Components must stay within 0..1, as the cast
  // keeps the low 16 bits.
  auto c16 = [](double v) { return static_cast<guint16>(std::lround(v * 65535)); };
  pango_attr_list_insert(attrs, pango_attr_foreground_new(c16(style.colour.r), c16(style.colour.g),
                                                          c16(style.colour.b)));
  pango_attr_list_insert(attrs, pango_attr_foreground_alpha_new(c16(style.colour.a)));
  if (style.lineHeight) {
    pango_attr_list_insert(attrs, pango_attr_line_height_new(*style.lineHeight));
  }
  gtk_label_set_attributes(label.gobj(), attrs);
  // The label holds its own reference to the list; this drops ours.
  pango_attr_list_unref(attrs);
  keepWordsWhole(label);
}

// ---- Whole words ----

namespace {

// Scripts written without spaces between words: their lines break by the script's own rules.
bool unspacedScript(gunichar c) {
  switch (g_unichar_get_script(c)) {
    case G_UNICODE_SCRIPT_HAN:
    case G_UNICODE_SCRIPT_HIRAGANA:
    case G_UNICODE_SCRIPT_KATAKANA:
    case G_UNICODE_SCRIPT_BOPOMOFO:
    case G_UNICODE_SCRIPT_THAI:
    case G_UNICODE_SCRIPT_LAO:
    case G_UNICODE_SCRIPT_KHMER:
    case G_UNICODE_SCRIPT_MYANMAR:
    case G_UNICODE_SCRIPT_TIBETAN:
      return true;
    default:
      return false;
  }
}

// g_unichar_isspace() accepts the no-break spaces U+00A0 and U+202F too. They are excluded here so
// that a number and its unit joined by one stay a single word.
bool wordSpace(gunichar c) { return c != 0x00A0 && c != 0x202F && g_unichar_isspace(c); }

// The label's attributes without the word marks, which are redone from scratch each time.
PangoAttrList* styleAttributes(GtkLabel* label) {
  PangoAttrList* current = gtk_label_get_attributes(label);
  PangoAttrList* out = current != nullptr ? pango_attr_list_copy(current) : pango_attr_list_new();
  // The filter moves matching attributes out of `out` into a new list, or returns null when none
  // match. The removal is what counts; the returned list is dropped.
  PangoAttrList* marks = pango_attr_list_filter(
      out,
      [](PangoAttribute* a, gpointer) -> gboolean {
        return a->klass->type == PANGO_ATTR_ALLOW_BREAKS;
      },
      nullptr);
  if (marks != nullptr) pango_attr_list_unref(marks);
  return out;
}

// Byte ranges of the marks now on the label, ordered by start like the ones markWords() builds, so
// the two vectors can be compared directly.
std::vector<std::pair<guint, guint>> currentMarks(GtkLabel* label) {
  std::vector<std::pair<guint, guint>> out;
  PangoAttrList* current = gtk_label_get_attributes(label);
  if (current == nullptr) return out;
  GSList* all = pango_attr_list_get_attributes(current);
  for (GSList* i = all; i != nullptr; i = i->next) {
    auto* a = static_cast<PangoAttribute*>(i->data);
    if (a->klass->type == PANGO_ATTR_ALLOW_BREAKS) out.emplace_back(a->start_index, a->end_index);
    // The list holds copies of the attributes, which must be destroyed one by one before the list
    // itself is freed.
    pango_attribute_destroy(a);
  }
  g_slist_free(all);
  return out;
}

// One line wide enough for `word` alone, in the label's style.
int wordWidth(GtkLabel* label, PangoAttrList* style, const char* word, int bytes) {
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(label), nullptr);
  pango_layout_set_text(layout, word, bytes);
  pango_layout_set_attributes(layout, style);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return w;
}

void markWords(GtkLabel* label) {
  const bool wraps = gtk_label_get_line_wrap(label) != 0;
  std::vector<std::pair<guint, guint>> marks;
  // A label that does not wrap needs no marks, but old ones must still be taken off, so the early
  // return is for unmarked labels.
  if (!wraps && currentMarks(label).empty()) return;
  PangoAttrList* style = styleAttributes(label);
  if (wraps) {
    // A word that fits nowhere whole breaks between its characters rather than run past the
    // edge; every other word is kept whole by its mark below, in either mode.
    if (gtk_label_get_line_wrap_mode(label) == PANGO_WRAP_WORD) {
      // keepWordsWhole() listens to the `wrap` and `label` properties and not to the wrap mode, so
      // this change does not call back into markWords().
      gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    }
    // Lines break between words only, in every script that puts spaces between them (Korean's
    // syllables would otherwise break anywhere); a word wider than the whole line alone may
    // still break inside, so that nothing is cut.
    const char* text = gtk_label_get_text(label);
    const int room = gtk_widget_get_allocated_width(GTK_WIDGET(label));
    // Before its first layout a widget reports a width of 1, which would make words look too wide.
    // Until there is a real width, the width test below is skipped and words are marked
    // regardless.
    const bool sized = gtk_widget_get_realized(GTK_WIDGET(label)) || room > 1;
    const char* p = text;
    while (*p != 0) {
      while (*p != 0 && wordSpace(g_utf8_get_char(p))) p = g_utf8_next_char(p);
      const char* start = p;
      int chars = 0;
      bool spaced = true;
      while (*p != 0 && !wordSpace(g_utf8_get_char(p))) {
        spaced = spaced && !unspacedScript(g_utf8_get_char(p));
        p = g_utf8_next_char(p);
        ++chars;
      }
      // A single character has no inside to break. One character of an unspaced script leaves the
      // whole run unmarked, even when the rest is Latin.
      if (chars < 2 || !spaced) continue;
      // An unmarked word may break between characters, which is what a word wider than the line
      // needs.
      if (sized && wordWidth(label, style, start, static_cast<int>(p - start)) > room) continue;
      // Pango counts attribute positions in bytes with the end excluded: "Go ahead" gives 0 to 2
      // and 3 to 8.
      marks.emplace_back(static_cast<guint>(start - text), static_cast<guint>(p - text));
    }
  }
  // Setting the attributes lays the label out again: only when the marks change.
  if (marks != currentMarks(label)) {
    for (auto [start, end] : marks) {
      PangoAttribute* keep = pango_attr_allow_breaks_new(FALSE);
      keep->start_index = start;
      keep->end_index = end;
      // The list takes ownership of the attribute, so it is not destroyed here.
      pango_attr_list_insert(style, keep);
    }
    gtk_label_set_attributes(label, style);
  }
  pango_attr_list_unref(style);
}

constexpr const char* kWordsKey = "kelbo-whole-words";

}  // namespace

// May be called repeatedly on one label, as ShrinkingLabel does with each new size. The flag under
// kWordsKey keeps the handlers from being connected twice, while the marking itself runs on each
// call.
void keepWordsWhole(Gtk::Label& label) {
  GtkLabel* raw = label.gobj();
  if (g_object_get_data(G_OBJECT(raw), kWordsKey) == nullptr) {
    g_object_set_data(G_OBJECT(raw), kWordsKey, GINT_TO_POINTER(1));
    // The plus sign turns the lambda into a plain function pointer, as G_CALLBACK needs.
    auto changed = +[](GObject* self, GParamSpec*, gpointer) { markWords(GTK_LABEL(self)); };
    g_signal_connect(raw, "notify::label", G_CALLBACK(changed), nullptr);
    g_signal_connect(raw, "notify::wrap", G_CALLBACK(changed), nullptr);
    auto allocated = +[](GtkWidget* self, GdkRectangle* area, gpointer) {
      auto* last = static_cast<int*>(g_object_get_data(G_OBJECT(self), "kelbo-words-width"));
      // A layout at an unchanged width cannot change which words fit, so measuring them again is
      // skipped.
      if (last != nullptr && *last == area->width) return;
      auto* keep = new int(area->width);
      // Replacing the data frees the previous width through the destroy function, and the label's
      // end frees the last one.
      g_object_set_data_full(G_OBJECT(self), "kelbo-words-width", keep,
                             [](gpointer p) { delete static_cast<int*>(p); });
      markWords(GTK_LABEL(self));
    };
    g_signal_connect(raw, "size-allocate", G_CALLBACK(allocated), nullptr);
  }
  markWords(raw);
}

Gtk::Label* makeLabel(const std::string& text, const TextStyle& style) {
  // A managed label is owned by the container it is added to.
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  applyTextStyle(*label, style);
  return label;
}

// ---- Ink centring ----

int inkCentringShift(PangoLayout* layout) {
  PangoRectangle ink, logical;
  pango_layout_get_extents(layout, &ink, &logical);
  // Empty or blank text has no ink to centre.
  if (ink.height <= 0) return 0;
  PangoLayoutIter* line = pango_layout_get_iter(layout);
  // Walks to the last line, because the body of wrapped text ends at that line's baseline.
  int baseline = pango_layout_iter_get_baseline(line);
  while (pango_layout_iter_next_line(line)) baseline = pango_layout_iter_get_baseline(line);
  pango_layout_iter_free(line);
  // The body of the text runs from the top of its ink to its last baseline; what hangs below
  // (descenders, lower vowel signs) hangs. Its middle goes where the line box's middle is.
  const double body = (ink.y + std::max(baseline, ink.y)) / 2.0;
  const double box = logical.y + logical.height / 2.0;
  // Converts Pango units to whole pixels, positive meaning down. With a line box of 0 to 20480,
  // ink from 4096 and a baseline at 15360, the middles are 10240 and 9728; the difference of 512
  // is half a pixel and rounds to 1.
  return static_cast<int>(std::floor((box - body) / PANGO_SCALE + 0.5));
}

namespace {
// Moves the painting and leaves allocation and measured size alone, so neighbours do not shift.
// The caller passes its base class's drawing as `draw`.
bool drawInkCentred(Gtk::Label& label, const Cairo::RefPtr<Cairo::Context>& cr,
                    const std::function<bool(const Cairo::RefPtr<Cairo::Context>&)>& draw) {
  cr->save();
  cr->translate(0, inkCentringShift(label.get_layout()->gobj()));
  const bool done = draw(cr);
  cr->restore();
  return done;
}
}  // namespace

InkCentredLabel::InkCentredLabel(const std::string& text, const TextStyle& style)
    : Gtk::Label(text) {
  applyTextStyle(*this, style);
}

bool InkCentredLabel::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  return drawInkCentred(*this, cr, [this](const auto& c) { return Gtk::Label::on_draw(c); });
}

// ---- ShrinkingLabel ----

namespace {
constexpr int kSpare = 2;
}  // namespace

ShrinkingLabel::ShrinkingLabel(const std::string& text, const TextStyle& style, double smallest,
                               bool wrapAtSmallest)
    : Gtk::Label(text),
      style_(style),
      smallest_(smallest),
      wrapAtSmallest_(wrapAtSmallest),
      shown_(style.size) {
  apply(style.size);
  set_justify(Gtk::JUSTIFY_CENTER);
  set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // Never asks its parent for more than it has; the fitting keeps the text whole.
  set_ellipsize(Pango::ELLIPSIZE_END);
  signal_size_allocate().connect([this](Gtk::Allocation&) { refit(); });
}

// Measures on a separate layout without a width limit, since the label's own layout may be
// ellipsized or wrapped to the current room.
int ShrinkingLabel::naturalWidth() {
  auto layout = create_pango_layout(get_text());
  Pango::AttrList attributes = get_attributes();
  layout->set_attributes(attributes);
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  return w;
}

// Allocations that arrive before the idle call share one fitNow() pass. Fitting waits for idle
// because a new text size asks for another layout, which should not happen in the middle of one.
void ShrinkingLabel::refit() {
  if (!refit_.connected()) {
    refit_ = Glib::signal_idle().connect(sigc::mem_fun(*this, &ShrinkingLabel::fitNow));
  }
}

bool ShrinkingLabel::fitNow() {
  Gtk::Widget* parent = get_parent();
  // Two pixels to spare: GTK cuts a text that measures the room's width to the pixel once its
  // fractional width is counted.
  const int room = parent != nullptr ? parent->get_allocated_width() - get_margin_start() -
                                           get_margin_end() - kSpare
                                     : 0;
  // A hidden page is laid out at a token size; only a shown one says what fits.
  if (!get_mapped() || room < smallest_ * 4 || get_text().empty()) return false;
  const int w = naturalWidth();
  if (w <= 0) return false;
  // Type width grows with its size: one measurement at the shown size tells the fitting one.
  const double fitting = std::floor(shown_ * room / w);
  // Shrinking happens at once, down to smallest_. Growing back waits until at least one whole unit
  // is gained and stops at the style's size, so small width changes do not make the text flicker
  // between sizes.
  double next = shown_;
  if (w > room) {
    next = std::max(smallest_, fitting);
  } else if (shown_ < style_.size && fitting >= shown_ + 1) {
    next = std::min(style_.size, fitting);
  }
  if (next != shown_) apply(next);
  // Whole words on more lines once the smallest size is still too wide.
  const bool wrap = wrapAtSmallest_ && next <= smallest_ && w * next / shown_ > room;
  if (wrap != get_line_wrap()) {
    // Changing the property also runs markWords() through notify::wrap, so word marks come and go
    // with wrapping.
    set_line_wrap(wrap);
    set_ellipsize(wrap ? Pango::ELLIPSIZE_NONE : Pango::ELLIPSIZE_END);
  }
  // False removes the idle source; the next allocation schedules a new one.
  return false;
}

bool ShrinkingLabel::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!inkCentred_) return Gtk::Label::on_draw(cr);
  return drawInkCentred(*this, cr, [this](const auto& c) { return Gtk::Label::on_draw(c); });
}

void ShrinkingLabel::apply(double size) {
  shown_ = size;
  // The smaller size goes into a copy, because style_.size remains the upper limit that fitNow()
  // grows back to.
  TextStyle style = style_;
  style.size = size;
  applyTextStyle(*this, style);
}

// ---- PressableScale ----

PressableScale::PressableScale(Action onTap, double pressedScale,
                               std::optional<ui::Colour> highlight, double highlightRadius)
    : onTap_(std::move(onTap)),
      state_(static_cast<bool>(onTap_)),
      pressedScale_(pressedScale),
      highlight_(highlight),
      highlightRadius_(highlightRadius),
      scale_(*this, kScaleDuration, ui::Curve::easeOut, 1.0),
      opacity_(*this, kOpacityDuration, ui::Curve::linear, onTap_ ? 1.0 : kDisabledOpacity),
      highlightAlpha_(*this, kHighlightDuration, ui::Curve::linear, 0.0) {
  // Without a visible window the event box has an input-only window, and placing it above the
  // child makes this control receive the presses instead of widgets inside it.
  set_visible_window(false);
  set_above_child(true);
  // A control without an action is disabled: it takes no focus and starts at kDisabledOpacity.
  set_can_focus(state_.enabled());
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::KEY_PRESS_MASK |
             Gdk::FOCUS_CHANGE_MASK);
  // A gesture taken away never leaves the control shrunk.
  signal_grab_broken_event().connect([this](GdkEventGrabBroken*) {
    if (state_.cancel()) syncTargets();
    return false;
  });
}

// A null action disables the control. A tap already posted keeps its own copy of the old action
// and still runs it.
void PressableScale::setOnTap(Action onTap) {
  onTap_ = std::move(onTap);
  state_.setEnabled(static_cast<bool>(onTap_));
  set_can_focus(state_.enabled());
  syncTargets();
}

// Derives the animation targets from state_. Code that changes state_ has to call this afterwards,
// or the drawing keeps showing the old state.
void PressableScale::syncTargets() {
  scale_.setTarget(state_.pressed() ? pressedScale_ : 1.0);
  opacity_.setTarget(state_.enabled() ? 1.0 : kDisabledOpacity);
  highlightAlpha_.setTarget(state_.pressed() ? 1.0 : 0.0);
  queue_draw();
}

// Pointer and keyboard presses both come through here. When down() returns false, there is neither
// haptic feedback nor animation.
void PressableScale::simulatePress() {
  if (state_.down()) {
    requestHaptic(HapticKind::light);
    syncTargets();
  }
}

void PressableScale::simulateRelease(bool inside) {
  // Read before up() can change it, to know whether there is a pressed look to undo.
  const bool wasPressed = state_.pressed();
  const bool tap = state_.up(inside);
  if (wasPressed) syncTargets();
  if (tap && onTap_) {
    // The action may tear this control down (an alert closing), so it runs after the event.
    GtkWidget* self = GTK_WIDGET(g_object_ref(gobj()));
    toolkit::post([action = onTap_, self] {
      // The old registration must go first; otherwise the earlier control's disposal would clear
      // the pointer while it names a newer one.
      if (g_lastActivated) {
        g_object_remove_weak_pointer(G_OBJECT(g_lastActivated),
                                     reinterpret_cast<gpointer*>(&g_lastActivated));
      }
      g_lastActivated = self;
      g_object_add_weak_pointer(G_OBJECT(self), reinterpret_cast<gpointer*>(&g_lastActivated));
      // Saved and restored instead of cleared: if an action runs a nested loop and another tap's
      // action runs inside it, the outer control is current again afterwards.
      GtkWidget* outer = g_activating;
      g_activating = self;
      action();
      g_activating = outer;
      g_object_unref(self);
    });
  }
}

// Carries no reference, so a caller that keeps the widget beyond the action must take one.
GtkWidget* PressableScale::activating() { return g_activating; }

// Unlike activating(), this stays set after the action, until another control's action runs or
// this control is disposed of.
GtkWidget* PressableScale::lastActivated() { return g_lastActivated; }

bool PressableScale::on_button_press_event(GdkEventButton* event) {
  // Returning false lets the event travel on to the parents.
  if (!state_.enabled()) return false;
  // Other buttons go on to the window: the pointer's back button works over a control too.
  if (event->button != 1) return false;
  // Double and triple clicks send an extra event besides the plain presses. It is consumed without
  // starting another press.
  if (event->type != GDK_BUTTON_PRESS) return true;
  simulatePress();
  return true;
}

bool PressableScale::on_button_release_event(GdkEventButton* event) {
  if (!state_.enabled()) return false;
  if (event->button != 1) return false;
  // A release can arrive with the pointer outside, since the press grabs it. The right and bottom
  // edges are excluded: at a width of 40, x = 40 is outside and makes no tap.
  const bool inside = event->x >= 0 && event->y >= 0 && event->x < get_allocated_width() &&
                      event->y < get_allocated_height();
  simulateRelease(inside);
  return true;
}

bool PressableScale::on_key_press_event(GdkEventKey* event) {
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      if (!state_.enabled()) return false;
      // A key goes through press and release at once, so it gives the same haptic and posted
      // action as a click but does not hold the pressed look.
      simulatePress();
      simulateRelease(true);
      return true;
    default:
      return Gtk::EventBox::on_key_press_event(event);
  }
}

bool PressableScale::on_focus_in_event(GdkEventFocus* event) {
  // Moving the focus by keyboard can reach a control outside the visible part of a page.
  scrollIntoView();
  queue_draw();
  return Gtk::EventBox::on_focus_in_event(event);
}

bool PressableScale::on_focus_out_event(GdkEventFocus* event) {
  queue_draw();
  return Gtk::EventBox::on_focus_out_event(event);
}

// Goes on past the first scrolled window, so a control inside nested scrollers is brought into
// view in each of them.
void PressableScale::scrollIntoView() {
  // The pages scroll on layouts of their own, which do not follow the focus by themselves.
  for (Gtk::Widget* w = get_parent(); w; w = w->get_parent()) {
    auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(w);
    if (!scroller || !scroller->get_child()) continue;
    Gtk::Widget& view = *scroller->get_child();
    int x = 0, y = 0;
    if (!translate_coordinates(view, 0, 0, x, y)) continue;
    // Offsets from 0 to `page` count as visible. A control at 380 with size 60 in a page of 400
    // ends at 440, so the value grows by 40; the adjustment's bounds limit the move.
    auto follow = [](const Glib::RefPtr<Gtk::Adjustment>& adj, int start, int size) {
      const double page = adj->get_page_size();
      if (page <= 0) return;
      const double value = adj->get_value();
      if (start < 0) {
        adj->set_value(std::max(adj->get_lower(), value + start));
      } else if (start + size > page) {
        adj->set_value(std::min(adj->get_upper() - page, value + start + size - page));
      }
    };
    follow(scroller->get_vadjustment(), y, get_allocated_height());
    follow(scroller->get_hadjustment(), x, get_allocated_width());
  }
}

void PressableScale::on_realize() {
  Gtk::EventBox::on_realize();
  // Checked after every layout pass of the window, whichever widget the pass started from.
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(gobj()))) {
    // The reference lets on_unrealize() disconnect from this same clock, whatever clock the widget
    // has by then.
    clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    layoutHandler_ =
        g_signal_connect_after(clock_, "layout", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                 static_cast<PressableScale*>(self)->keepInputOnTop();
                               }),
                               this);
  }
}

void PressableScale::on_unrealize() {
  // The handler carries a bare pointer to this object, so it must be gone before the control is.
  // Clearing both fields prepares for a later realize.
  if (clock_) {
    g_signal_handler_disconnect(clock_, layoutHandler_);
    g_object_unref(clock_);
    clock_ = nullptr;
    layoutHandler_ = 0;
  }
  Gtk::EventBox::on_unrealize();
}

void PressableScale::keepInputOnTop() {
  // The press is caught by an input-only window above the child. Windows of widgets inside
  // the child (an overlay's layers) are raised whenever they are shown again, which happens
  // on a layout after the first map, and would then take the press from under the control
  // until it is mapped anew. Raise ours back above any of them.
  GtkWidget* self = GTK_WIDGET(gobj());
  GdkWindow* parent = gtk_widget_get_window(self);
  if (!parent || !get_mapped()) return;
  GdkWindow* input = nullptr;
  bool coveredByOwn = false;
  // Stops at our own input window, because what lies below it cannot take the press.
  for (GList* l = gdk_window_peek_children(parent); l; l = l->next) {  // topmost first
    auto* window = static_cast<GdkWindow*>(l->data);
    gpointer owner = nullptr;
    gdk_window_get_user_data(window, &owner);
    if (owner == self && gdk_window_is_input_only(window)) {
      input = window;
      break;
    }
    // Windows of widgets outside this control share the same parent window and may rightly lie
    // above it, so only visible ones from inside the control count.
    if (owner && GTK_IS_WIDGET(owner) && gdk_window_is_visible(window) &&
        gtk_widget_is_ancestor(GTK_WIDGET(owner), self)) {
      coveredByOwn = true;
    }
  }
  // Raising happens when something covers the input window, so an ordinary layout leaves the
  // stacking order alone.
  if (input && coveredByOwn) gdk_window_raise(input);
}

void PressableScale::on_unmap() {
  // A control hidden during a press would otherwise still be pressed when shown again.
  if (state_.cancel()) syncTargets();
  Gtk::EventBox::on_unmap();
}

bool PressableScale::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  Gtk::Widget* child = get_child();
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  const double opacity = opacity_.value();
  const double scale = scale_.value();
  // Highlight and child are collected in a group and faded as one picture, so overlapping parts do
  // not show through each other. Near full opacity the extra surface is skipped.
  const bool group = opacity < 0.999;
  if (group) cr->push_group();
  cr->save();
  if (scale != 1.0) {
    // Scales about the centre: at a width of 100 and a scale of 0.9, the left edge lands at 50 -
    // 45 = 5.
    cr->translate(w / 2, h / 2);
    cr->scale(scale, scale);
    cr->translate(-w / 2, -h / 2);
  }
  if (highlight_) {
    const double a = highlightAlpha_.value();
    if (a > 0) {
      ui::roundedRectPath(cr, ui::Rect{0, 0, w, h}, highlightRadius_);
      // The progress multiplies the colour's own alpha, so a highlight of 0.2 halfway through
      // paints at 0.1.
      ui::setColour(cr, highlight_->withAlpha(highlight_->a * a));
      cr->fill();
    }
  }
  if (child) propagate_draw(*child, cr);
  cr->restore();
  if (group) {
    cr->pop_group_to_source();
    cr->paint_with_alpha(opacity);
  }
  // Drawn after the transform and the group are undone, so the ring keeps its full size and
  // strength.
  if (has_visible_focus()) {
    // A stroke is centred on its path, so half its width inwards keeps the whole ring inside the
    // allocation.
    const double inset = kFocusRingWidth / 2;
    // At least 4, and at most half the shorter side: a radius of 32 on a height of 40 becomes 20.
    const double radius = std::min(std::max(highlightRadius_, 4.0), std::min(w, h) / 2);
    ui::roundedRectPath(cr, ui::Rect{inset, inset, w - 2 * inset, h - 2 * inset}, radius);
    ui::setColour(cr, kFocusRing);
    cr->set_line_width(kFocusRingWidth);
    cr->stroke();
  }
  return true;
}

// ---- GlassBox ----

GlassBox::GlassBox(const ui::Glass& glass, std::optional<int> width, std::optional<int> height)
    : glass_(glass) {
  set_has_window(false);
  // A request of -1 leaves that axis to the content.
  set_size_request(width.value_or(-1), height.value_or(-1));
}

void GlassBox::setGlass(const ui::Glass& glass) {
  glass_ = glass;
  queue_draw();
}

void GlassBox::setGlow(const ui::Colour& colour, double blur, double spread) {
  glow_ = colour;
  glowBlur_ = blur;
  glowSpread_ = spread;
  // The clip that makes room for the glow is set in on_size_allocate(), so a redraw alone would
  // not be enough.
  queue_resize();
}

void GlassBox::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Bin::on_size_allocate(allocation);
  if (glow_) {
    // Let the glow paint outside the box.
    const int grow = static_cast<int>(std::ceil(glowBlur_ + glowSpread_));
    // The clip grows on all four sides while the allocation stays: blur 18 and spread 0 turn a 100
    // pixel width into a clip of 136.
    Gtk::Allocation clip(allocation.get_x() - grow, allocation.get_y() - grow,
                         allocation.get_width() + 2 * grow, allocation.get_height() + 2 * grow);
    set_clip(clip);
  }
}

bool GlassBox::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const ui::Rect box{0, 0, static_cast<double>(get_allocated_width()),
                     static_cast<double>(get_allocated_height())};
  // Painted from back to front: glow, glass, then the child through Gtk::Bin.
  if (glow_) ui::paintGlow(cr, box, glass_.radius, *glow_, glowBlur_, glowSpread_, &cache_.glow);
  ui::paintGlass(cr, box, glass_, &cache_);
  return Gtk::Bin::on_draw(cr);
}

// ---- Buttons ----

namespace {
// Button labels shrink to this size, then wrap, before they would be cut.
constexpr double kSmallestButtonText = 12;

GlassBox* pill(const ui::Colour& fill, int height, Gtk::Label* label) {
  auto* box = Gtk::make_managed<GlassBox>(ui::Glass{kPillRadius, 0, fill, ui::Colour::white(0)},
                                          std::nullopt, height);
  label->set_halign(Gtk::ALIGN_CENTER);
  label->set_valign(Gtk::ALIGN_CENTER);
  // ShrinkingLabel::fitNow() takes these margins off the width of this box, its parent, so the
  // text is fitted between them.
  label->set_margin_start(16);
  label->set_margin_end(16);
  box->add(*label);
  return box;
}
}  // namespace

// The managed label ends up owned by the box that pill() returns, and label_ merely points at it.
PrimaryButton::PrimaryButton(const std::string& label, Action onTap,
                             std::optional<double> lineHeight)
    : PressableScale(std::move(onTap), kPressedScale, std::nullopt, kPressRadius),
      label_(Gtk::make_managed<ShrinkingLabel>(label, TextStyle{16, 600, kNearBlack, lineHeight},
                                               kSmallestButtonText, true)) {
  label_->centreInk();
  set_hexpand(true);
  add(*pill(ui::Colour::white(1), kHeight, label_));
  show_all_children();
}

SecondaryButton::SecondaryButton(const std::string& label, Action onTap)
    : PressableScale(std::move(onTap), kPressedScale, std::nullopt, kPressRadius),
      label_(Gtk::make_managed<ShrinkingLabel>(
          label, TextStyle{16, 600, ui::Colour::white(1), std::nullopt}, kSmallestButtonText,
          true)) {
  label_->centreInk();
  set_hexpand(true);
  add(*pill(ui::Colour::white(0.12), kHeight, label_));
  show_all_children();
}

// ---- AppToggle ----

class AppToggle::Track : public Gtk::Widget {
 public:
  // Both values start at the given state, so a toggle that begins switched on does not slide when
  // first shown.
  explicit Track(bool on)
      : knob_(*this, kToggleDuration, ui::Curve::easeOut, on ? 1 : 0),
        colour_(*this, kToggleDuration, ui::Curve::linear, on ? 1 : 0) {
    set_has_window(false);
    set_size_request(kTrackWidth, kTrackHeight);
    set_halign(Gtk::ALIGN_CENTER);
    set_valign(Gtk::ALIGN_CENTER);
  }
  void setOn(bool on) {
    knob_.setTarget(on ? 1 : 0);
    colour_.setTarget(on ? 1 : 0);
  }

 protected:
  void get_preferred_width_vfunc(int& min, int& nat) const override { min = nat = kTrackWidth; }
  void get_preferred_height_vfunc(int& min, int& nat) const override { min = nat = kTrackHeight; }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
    ui::roundedRectPath(cr, ui::Rect{0, 0, kTrackWidth, kTrackHeight}, kTrackHeight / 2.0);
    ui::setColour(cr, ui::lerpColour(kOffColour, kOnColour, colour_.value()));
    cr->fill();
    // The gap above and below the knob also serves as its gap at the ends of the track.
    const double inset = (kTrackHeight - kKnobHeight) / 2.0;
    const double left = ui::toggleKnobLeft(kTrackWidth, kKnobWidth, inset, rtl, knob_.value());
    ui::roundedRectPath(cr, ui::Rect{left, inset, kKnobWidth, kKnobHeight}, kKnobHeight / 2.0);
    ui::setColour(cr, ui::Colour::white(1));
    cr->fill();
    return true;
  }
  void on_direction_changed(Gtk::TextDirection previous) override {
    Gtk::Widget::on_direction_changed(previous);
    // on_draw() passes the text direction to the knob's position, so a change of direction needs a
    // redraw.
    queue_draw();
  }

 private:
  ui::ImplicitValue knob_;
  ui::ImplicitValue colour_;
};

AppToggle::AppToggle(bool value, std::function<void(bool)> onChanged)
    : PressableScale(nullptr, kPressedScale, std::nullopt, kPressRadius),
      value_(value),
      track_(Gtk::make_managed<Track>(value)) {
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  add(*track_);
  show_all_children();
  setOnChanged(std::move(onChanged));
}

void AppToggle::setOnChanged(std::function<void(bool)> onChanged) {
  onChanged_ = std::move(onChanged);
  if (onChanged_) {
    // A tap reports the opposite value and leaves value_ alone. The toggle moves when setValue()
    // is called, so an owner that refuses the change has nothing to undo.
    setOnTap([this] { onChanged_(!value_); });
  } else {
    setOnTap(nullptr);
  }
}

// Does not call onChanged_, so an owner may call this from inside that callback without a loop.
void AppToggle::setValue(bool value) {
  if (value == value_) return;
  value_ = value;
  track_->setOn(value);
}

// ---- Glass icon button and tile ----

GlassIconButton::GlassIconButton(const SvgGenImage& icon, Action onTap)
    : PressableScale(std::move(onTap), kPressedScale, std::nullopt, kPressRadius),
      surface_(Gtk::make_managed<GlassBox>(
          ui::Glass{22, 6, ui::Colour::white(0.12), ui::Colour::white(0.24)}, kSide, kSide)) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  surface_->add(*icon.svg(24, 24, BoxFit::contain, ui::Colour::white(1)));
  add(*surface_);
  show_all_children();
}

GlassIconTile::GlassIconTile(Gtk::Widget* child)
    : GlassBox(ui::Glass{16, 0, ui::Colour::white(0.16), ui::Colour::white(0.32)}, kSide, kSide) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  setGlow(ui::Colour::white(0.14), 18, 0);
  // A null child gives an empty tile.
  if (child) {
    child->set_halign(Gtk::ALIGN_CENTER);
    child->set_valign(Gtk::ALIGN_CENTER);
    add(*child);
    child->show();
  }
}

LayoutBoundary::LayoutBoundary() {
  // The resize mode is the toolkit's only way to stop a relayout short of the window; it is
  // deprecated for containers that rely on it to size themselves, which this one does not.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_resize_mode(GTK_CONTAINER(gobj()), GTK_RESIZE_QUEUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Runs when something inside has asked for a new size. Content that still fits is laid out again
// within the present allocation; content that has outgrown it goes to the parent. In a box 300
// wide, a natural width of 320 reaches the parent, while 280 stays here.
void LayoutBoundary::on_check_resize() {
  Gtk::Requisition minimum, natural;
  get_preferred_size(minimum, natural);
  if (natural.width > get_allocated_width() || natural.height > get_allocated_height()) {
    if (Gtk::Widget* parent = get_parent()) {
      parent->queue_resize();
      // The parent's new layout will cover this box too, so the local one is skipped.
      return;
    }
  }
  Gtk::Box::on_check_resize();
}

void LayoutBoundary::on_realize() {
  Gtk::Box::on_realize();
  // Asks the parent directly, because a resize queued inside this box stops at the boundary.
  if (Gtk::Widget* parent = get_parent()) parent->queue_resize();
}

}  // namespace kelbo::app
