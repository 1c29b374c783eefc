// Timer controls: which timers run, when the next one is due, and the timer pass of the event pump
// with the spin control's auto-repeat.
//
// A timer's schedule entry is the start of its current interval; it advances by whole intervals
// only, so the schedule never drifts, and a pass that comes late queues one TIMER event for every
// whole interval that passed.
#include <algorithm>

#include "kq-runtime/host.h"
#include "kq-ui/forms.h"
#include "kq-ui/forms_internal.h"

namespace kqui {

namespace {

constexpr std::uint64_t kDefaultRepeatMs = 250;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void timer_schedule_insert(TimerSchedule& schedule, const ObjRef& timer, std::uint64_t start) {
  schedule[timer] = start;
}

bool FormsState::timer_active(const ObjRef& ref) const {
  const FormObject* o = find(ref);
  if (!o || o->kind != ControlKind::Timer) return false;
  if (!bool_property(ref, "ENABLED")) return false;
  const auto interval = int_property(ref, "INTERVAL");
  if (!interval || *interval <= 0) return false;
  const auto form = form_of(ref);
  return form && objects[*form].shown;
}

std::uint64_t FormsState::timer_due_time(const ObjRef& ref) const {
  const auto it = running_timers.find(ref);
  const std::uint64_t start = it == running_timers.end() ? 0 : it->second;
  const auto interval = int_property(ref, "INTERVAL").value_or(0);
  return saturating_add(start, static_cast<std::uint64_t>(std::max(interval, 0)));
}

namespace {

// The auto-repeat period: INTERVAL when it is an Integer (none below 1), else 250 ms.
std::optional<std::uint64_t> repeat_period(const FormsState& forms, const ObjRef& target) {
  const PropertyValue* v = forms.property_slot(target, "INTERVAL");
  if (!v || !std::holds_alternative<std::int32_t>(*v)) return kDefaultRepeatMs;
  const std::int32_t n = std::get<std::int32_t>(*v);
  if (n < 1) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

void FormsState::refresh_timer_view() const {
  TimerView& v = timers_;
  if (v.stale) {
    v.active.clear();
    for_each_object([&](const ObjRef& ref) {
      if (timer_active(ref)) v.active.push_back(ref);
    });
    sort_timer_refs(*this, v.active);
    v.intervals.clear();
    for (const ObjRef& ref : v.active)
      v.intervals.push_back(static_cast<std::uint64_t>(*int_property(ref, "INTERVAL")));
    v.stale = false;
    v.derived = false;
  }
  if (!v.derived || v.schedule_version != running_timers.version()) {
    v.due.reset();
    v.all_started = true;
    for (std::size_t i = 0; i < v.active.size(); ++i) {
      const auto it = running_timers.find(v.active[i]);
      if (it == running_timers.end()) v.all_started = false;
      const std::uint64_t t = saturating_add(it == running_timers.end() ? 0 : it->second, v.intervals[i]);
      v.due = v.due ? std::min(*v.due, t) : t;
    }
    v.schedule_version = running_timers.version();
    v.derived = true;
  }
}

std::optional<std::uint64_t> FormsState::next_timer_due() const {
  if (menu_open()) return std::nullopt;
  if (z_order.empty() && !repeat.target) return std::nullopt;
  std::optional<std::uint64_t> due = timer_view().due;
  if (repeat.target) {
    if (const auto period = repeat_period(*this, *repeat.target)) {
      const std::uint64_t t = repeat.started ? saturating_add(repeat.last, *period) : 0;
      due = due ? std::min(*due, t) : t;
    }
  }
  return due;
}

void FormsState::rearm_timers(kqruntime::Host& host) {
  // The schedule's changes below leave the view's lists alone.
  const TimerView& v = timer_view();
  if (v.all_started) return;
  const std::uint64_t now = host.elapsed_ms();
  for (const ObjRef& ref : v.active)
    if (!running_timers.count(ref)) timer_schedule_insert(running_timers, ref, now);
}

void FormsState::run_timer_pass_in_full(kqruntime::Host& host) {
  const auto due = next_timer_due();
  if (!due) return;
  const std::uint64_t now = host.elapsed_ms();
  // Nothing is due and every timer is counting: nothing to start, queue or step.
  if (now < *due && timer_view().all_started) return;
  run_due_timers(now);
}

void FormsState::run_due_timers(std::uint64_t now) {
  const TimerView& v = timer_view();
  // Neither the schedule's changes nor the queued events below touch the view's lists.
  for (const ObjRef& ref : v.active)
    if (!running_timers.count(ref)) timer_schedule_insert(running_timers, ref, now);
  if (menu_open()) return;
  for (std::size_t i = 0; i < v.active.size(); ++i) {
    const ObjRef& ref = v.active[i];
    const std::uint64_t interval = v.intervals[i];
    std::uint64_t& start = running_timers[ref];
    const std::uint64_t elapsed = now > start ? now - start : 0;
    if (elapsed < interval) continue;
    // k whole intervals have passed; k × interval <= elapsed, so the start cannot overflow.
    const std::uint64_t k = elapsed / interval;
    start += k * interval;
    queue_events(ref, "TIMER", k);
  }

  if (repeat.target) {
    const ObjRef target = *repeat.target;
    if (const auto period = repeat_period(*this, target)) {
      if (!repeat.started) {
        repeat.started = true;
        repeat.last = now;
      } else {
        const std::uint64_t k = now > repeat.last ? (now - repeat.last) / *period : 0;
        repeat.last += k * *period;
        for (std::uint64_t i = 0; i < k; ++i) step_value(target, repeat.step);
      }
    }
  }
}

void sort_timer_refs(const FormsState& forms, std::vector<ObjRef>& refs) {
  std::vector<std::pair<std::pair<std::string, std::int32_t>, ObjRef>> keyed;
  keyed.reserve(refs.size());
  for (const ObjRef& r : refs) {
    const FormObject* o = forms.find(r);
    keyed.push_back({{o ? upper_key(o->name) : std::string(),
                      r.kind == kqruntime::ObjRefKind::Element ? r.element : 0},
                     r});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < refs.size(); ++i) refs[i] = keyed[i].second;
}

}  // namespace kqui
