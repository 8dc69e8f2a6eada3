/*
 * Implements the test doubles FakeView and RecordingReporter. Every FakeView mutator takes lock_,
 * stores the value in a per-control or per-timer map, and appends a text line to calls_. Queries
 * read those maps under the same lock and fall back to defaults for keys never set. Bar position
 * and style calls also pass their line to the hook once the lock is released. RecordingReporter
 * flattens each StatusRecord into a key/value map and appends it under its own lock.
 */
#include "tests/workflow/fake_view.h"

#include "platform/ini.h"
#include "workflow/status_file.h"

namespace orvex::test {

// Every caller already holds lock_; Record itself does not lock.
void FakeView::Record(std::string line) {
    calls_.push_back(std::move(line));
}

void FakeView::Show(int control, bool visible) {
    std::lock_guard guard(lock_);
    visible_[control] = visible;
    Record("Show " + std::to_string(control) + " " + (visible ? "1" : "0"));
}

void FakeView::Enable(int control, bool enabled) {
    std::lock_guard guard(lock_);
    enabled_[control] = enabled;
    Record("Enable " + std::to_string(control) + " " + (enabled ? "1" : "0"));
}

void FakeView::SetText(int control, const std::string& text) {
    std::lock_guard guard(lock_);
    texts_[control] = text;
    Record("Text " + std::to_string(control) + " " + text);
}

void FakeView::SetCheck(int control, bool checked) {
    std::lock_guard guard(lock_);
    checked_[control] = checked;
    Record("Check " + std::to_string(control) + " " + (checked ? "1" : "0"));
}

// The line is built before locking, recorded under the lock, and handed to the hook only after the
// lock is released.
void FakeView::SetBarPos(int control, int position) {
    const std::string line = "Bar " + std::to_string(control) + " " + std::to_string(position);
    {
        std::lock_guard guard(lock_);
        bars_[control] = position;
        Record(line);
    }
    Notify(line);
}

void FakeView::SetBarStyle(int control, int style) {
    const std::string line = "Style " + std::to_string(control) + " " + std::to_string(style);
    {
        std::lock_guard guard(lock_);
        styles_[control] = style;
        Record(line);
    }
    Notify(line);
}

void FakeView::SetHook(std::function<void(const std::string&)> hook) {
    std::lock_guard guard(lock_);
    hook_ = std::move(hook);
}

// Copies the hook under the lock and calls the copy unlocked. The hook may therefore call back
// into the view without deadlocking on the non-recursive mutex, and a SetHook during the call does
// not destroy the function that is running.
void FakeView::Notify(const std::string& line) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard guard(lock_);
        hook = hook_;
    }
    if (hook) {
        hook(line);
    }
}

void FakeView::StartAnimation(int control) {
    std::lock_guard guard(lock_);
    animating_[control] = true;
    Record("Animate " + std::to_string(control) + " 1");
}

void FakeView::StopAnimation(int control) {
    std::lock_guard guard(lock_);
    animating_[control] = false;
    Record("Animate " + std::to_string(control) + " 0");
}

void FakeView::StartTimer(int timer, unsigned periodMs) {
    std::lock_guard guard(lock_);
    timers_[timer] = true;
    Record("Timer " + std::to_string(timer) + " " + std::to_string(periodMs));
}

void FakeView::StopTimer(int timer) {
    std::lock_guard guard(lock_);
    timers_[timer] = false;
    Record("Timer " + std::to_string(timer) + " stop");
}

void FakeView::Minimize() {
    std::lock_guard guard(lock_);
    Record("Minimize");
}

void FakeView::ShowAgreement() {
    std::lock_guard guard(lock_);
    Record("Agreement");
}

void FakeView::HideWindows() {
    std::lock_guard guard(lock_);
    Record("Hide");
}

// Returns the preset answer, which is false until SetAnswer is called.
bool FakeView::AskYesNo(const std::string& text, const std::string& caption) {
    std::lock_guard guard(lock_);
    Record("Ask " + text + "|" + caption);
    return answer_;
}

void FakeView::ShowMessage(const std::string& text, const std::string& caption) {
    std::lock_guard guard(lock_);
    Record("Message " + text + "|" + caption);
}

// Returns the preset folder, which is nullopt until SetFolderChoice is called.
std::optional<std::string> FakeView::ChooseFolder(const std::string& title, const std::string& initial) {
    std::lock_guard guard(lock_);
    Record("Choose " + title + "|" + initial);
    return folderChoice_;
}

// Gives an empty string for a control never given text, the same as Text.
std::string FakeView::ReadText(int control) {
    std::lock_guard guard(lock_);
    auto it = texts_.find(control);
    return it == texts_.end() ? std::string() : it->second;
}

void FakeView::SetAnswer(bool yes) {
    std::lock_guard guard(lock_);
    answer_ = yes;
}

void FakeView::SetFolderChoice(std::optional<std::string> folder) {
    std::lock_guard guard(lock_);
    folderChoice_ = std::move(folder);
}

namespace {
// Returns the fallback when the key was never stored.
template <typename Map, typename Value>
Value Lookup(const Map& map, int key, Value fallback) {
    auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
}
}  // namespace

// A control never touched reads as visible and enabled, while Animating and TimerRunning default
// to false.
bool FakeView::Visible(int control) const {
    std::lock_guard guard(lock_);
    return Lookup(visible_, control, true);
}

bool FakeView::Enabled(int control) const {
    std::lock_guard guard(lock_);
    return Lookup(enabled_, control, true);
}

std::string FakeView::Text(int control) const {
    std::lock_guard guard(lock_);
    return Lookup(texts_, control, std::string());
}

// Checked, Bar and BarStyle return nullopt for a control never set, so a test can tell "untouched"
// from a stored value.
std::optional<bool> FakeView::Checked(int control) const {
    std::lock_guard guard(lock_);
    auto it = checked_.find(control);
    return it == checked_.end() ? std::nullopt : std::optional<bool>(it->second);
}

std::optional<int> FakeView::Bar(int control) const {
    std::lock_guard guard(lock_);
    auto it = bars_.find(control);
    return it == bars_.end() ? std::nullopt : std::optional<int>(it->second);
}

std::optional<int> FakeView::BarStyle(int control) const {
    std::lock_guard guard(lock_);
    auto it = styles_.find(control);
    return it == styles_.end() ? std::nullopt : std::optional<int>(it->second);
}

bool FakeView::Animating(int control) const {
    std::lock_guard guard(lock_);
    return Lookup(animating_, control, false);
}

bool FakeView::TimerRunning(int timer) const {
    std::lock_guard guard(lock_);
    return Lookup(timers_, timer, false);
}

std::vector<std::string> FakeView::Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

std::size_t FakeView::CallCount() const {
    std::lock_guard guard(lock_);
    return calls_.size();
}

// An index at or past the end yields an empty list. Taking CallCount before an action and passing
// it here gives just the lines that action produced.
std::vector<std::string> FakeView::CallsSince(std::size_t index) const {
    std::lock_guard guard(lock_);
    if (index >= calls_.size()) {
        return {};
    }
    return {calls_.begin() + static_cast<std::ptrdiff_t>(index), calls_.end()};
}

// The event is built before locking, and the lock is taken only to append it. ErrorType is copied
// only for kEventError, while the other five fields are copied for every code.
void RecordingReporter::Capture(int code, const StatusRecord& record, bool waited) {
    RecordedEvent event;
    event.code = code;
    event.waited = waited;
    if (code == kEventError) {
        event.record["ErrorType"] = record.errorType;
    }
    event.record["Version"] = record.version;
    event.record["Downloaded"] = record.downloaded;
    event.record["SoulExtracted"] = record.soulExtracted;
    event.record["AverageSpeed"] = record.averageSpeed;
    event.record["Time"] = record.time;
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
}

// The two report methods differ only in the waited flag they record.
void RecordingReporter::ReportEventAsync(int code, const StatusRecord& record) {
    Capture(code, record, false);
}

void RecordingReporter::ReportEventAndWait(int code, const StatusRecord& record) {
    Capture(code, record, true);
}

std::vector<RecordedEvent> RecordingReporter::Events() const {
    std::lock_guard guard(lock_);
    return events_;
}

// Codes come out in the order the events were raised.
std::vector<int> RecordingReporter::Codes() const {
    std::lock_guard guard(lock_);
    std::vector<int> codes;
    for (const auto& event : events_) {
        codes.push_back(event.code);
    }
    return codes;
}

}  // namespace orvex::test
