// SPDX-License-Identifier: LGPL-2.1-or-later
// Fault registry, call record and the simulator's control interface.
#include "faults.h"

#include <cstdlib>

#include "bus_objects.h"
#include "coordinator.h"
#include "socket_side.h"

namespace velmora_sim {

// Keeps scripted failures, delays, results and the call record behind one mutex, and serves the
// control interface that scripts them. Setters replace what was stored, the Take functions use up
// one entry and return false when nothing is pending, and DelayFor reads without using anything
// up. The command-line parsers and control_handle_call check their input and then go through the
// same setters. Record appends a call and trims the oldest, and Calls packs the record into one
// variant for the reply.
Faults::Faults() = default;

Faults::~Faults() { ClearCalls(); }

void Faults::FailNext(const std::string &method, guint count, const std::string &error_name,
                      const std::string &message) {
  velmora::MutexLocker locker(mutex_);
  // A zero count must never be stored: TakeFailure decrements before it compares, so an unsigned 0
  // would wrap around and the method would go on failing. A non-zero count replaces the pending
  // one instead of adding to it, so 3 followed by 1 leaves one failure.
  if (count == 0) {
    failures_.erase(method);
    return;
  }
  failures_[method] = Failure{count, error_name.empty() ? SIM_ERROR_INJECTED : error_name,
                              message.empty() ? "Injected failure" : message};
}

bool Faults::TakeFailure(const std::string &method, std::string *error_name, std::string *message) {
  velmora::MutexLocker locker(mutex_);
  auto found = failures_.find(method);
  // The method's own entry wins and "*" is the fallback. With one failure pending for a method and
  // two for "*", its first call uses its own entry and the next two use up "*".
  if (found == failures_.end()) found = failures_.find("*");
  if (found == failures_.end()) return false;
  *error_name = found->second.error_name;
  *message = found->second.message;
  // The strings have to be copied out before this, because erase destroys the entry that found
  // points to. Erasing at zero keeps every stored count at 1 or more.
  if (--found->second.count == 0) failures_.erase(found);
  return true;
}

void Faults::SetDelay(const std::string &method, guint milliseconds) {
  velmora::MutexLocker locker(mutex_);
  if (milliseconds == 0)
    delays_.erase(method);
  else
    delays_[method] = milliseconds;
}

guint Faults::DelayFor(const std::string &method) {
  velmora::MutexLocker locker(mutex_);
  auto found = delays_.find(method);
  // An entry of the method's own replaces the "*" delay; the two are not added. With "*" at 500
  // and the method at 20, the result is 20. Once SetDelay has erased the entry with 0, the method
  // gets the "*" value again.
  if (found == delays_.end()) found = delays_.find("*");
  return found == delays_.end() ? 0 : found->second;
}

void Faults::SetCreatePresetResults(std::vector<gint32> values) {
  velmora::MutexLocker locker(mutex_);
  create_preset_results_.assign(values.begin(), values.end());
}

// Hands out the scripted values in the order they were set, one per call. When the queue is empty,
// value is left untouched, so the caller may read it only after true.
bool Faults::TakeCreatePresetResult(gint32 *value) {
  velmora::MutexLocker locker(mutex_);
  if (create_preset_results_.empty()) return false;
  *value = create_preset_results_.front();
  create_preset_results_.pop_front();
  return true;
}

void Faults::SetAddUserGroupResults(std::vector<gint32> values) {
  velmora::MutexLocker locker(mutex_);
  add_user_group_results_.assign(values.begin(), values.end());
}

bool Faults::TakeAddUserGroupResult(gint32 *value) {
  velmora::MutexLocker locker(mutex_);
  if (add_user_group_results_.empty()) return false;
  *value = add_user_group_results_.front();
  add_user_group_results_.pop_front();
  return true;
}

void Faults::SetGetSocketNoFdList(guint count) {
  velmora::MutexLocker locker(mutex_);
  no_fd_list_count_ = count;
}

bool Faults::TakeGetSocketNoFdList() {
  velmora::MutexLocker locker(mutex_);
  if (no_fd_list_count_ == 0) return false;
  no_fd_list_count_--;
  return true;
}

void Faults::SetSocketFault(const SocketFault &fault, guint count) {
  velmora::MutexLocker locker(mutex_);
  socket_fault_ = fault;
  // Kind "none" forces the count to 0, so TakeSocketFault never hands out a fault of that kind.
  // Only one fault is held; setting another discards what was left of the previous one.
  socket_fault_count_ = fault.kind == "none" ? 0 : count;
}

bool Faults::TakeSocketFault(SocketFault *fault) {
  velmora::MutexLocker locker(mutex_);
  if (socket_fault_count_ == 0) return false;
  socket_fault_count_--;
  *fault = socket_fault_;
  return true;
}

void Faults::Record(const std::string &path, const std::string &method, GVariant *args) {
  // D-Bus cannot carry an empty tuple, so a call without arguments is recorded as an empty
  // "av".
  if (args != nullptr && g_variant_is_of_type(args, G_VARIANT_TYPE_UNIT)) {
    // Sinking and then releasing frees a floating tuple that nobody else owns, while a tuple the
    // caller holds a reference to keeps its count unchanged.
    g_variant_ref_sink(args);
    g_variant_unref(args);
    args = nullptr;
  }
  // Whether args was floating, already owned or replaced by the empty array, kept is now exactly
  // one reference of ours, which the Call built below releases.
  GVariant *kept = g_variant_ref_sink(
      args != nullptr ? args : g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  gsize size = g_variant_get_size(kept);
  velmora::MutexLocker locker(mutex_);
  calls_.push_back(Call{path, method, decltype(Call::args)(kept)});
  recorded_bytes_ += size;
  // The newest call always stays, even if its arguments alone exceed the byte limit. Otherwise the
  // oldest go until both limits hold: with 10000 small calls recorded, one more drops one.
  while (calls_.size() > 1 &&
         (calls_.size() > kMaxRecordedCalls || recorded_bytes_ > kMaxRecordedBytes)) {
    // The size must be read before pop_front releases the variant. It equals the size added on
    // recording because a GVariant is immutable, so the sum stays exact.
    recorded_bytes_ -= g_variant_get_size(calls_.front().args.get());
    calls_.pop_front();
  }
}

GVariant *Faults::Calls() {
  velmora::MutexLocker locker(mutex_);
  GVariantBuilder builder;
  // The definite array type lets an empty record still end as a valid empty array. The result is
  // floating, so the caller has to sink it or pass it to something that does.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssv)"));
  for (const Call &call : calls_)
    g_variant_builder_add(&builder, "(ssv)", call.path.c_str(), call.method.c_str(),
                          call.args.get());
  return g_variant_builder_end(&builder);
}

void Faults::ClearCalls() {
  velmora::MutexLocker locker(mutex_);
  calls_.clear();
  recorded_bytes_ = 0;
}

void Faults::Reset() {
  {
    // The inner block gives up the mutex before ClearCalls takes it; holding it across that call
    // would lock it twice on one thread.
    velmora::MutexLocker locker(mutex_);
    failures_.clear();
    delays_.clear();
    create_preset_results_.clear();
    add_user_group_results_.clear();
    no_fd_list_count_ = 0;
    socket_fault_ = SocketFault{};
    socket_fault_count_ = 0;
  }
  ClearCalls();
}

namespace {

// Parses a non-negative decimal number that fills the whole string.
bool parse_uint(const char *text, guint *value) {
  if (text == nullptr || *text == '\0') return false;
  guint64 parsed = 0;
  // The whole string must be digits, so "12x" and "-1" are refused. The upper bound G_MAXUINT
  // makes the narrowing cast below lossless.
  if (!g_ascii_string_to_unsigned(text, 10, 0, G_MAXUINT, &parsed, nullptr)) return false;
  *value = static_cast<guint>(parsed);
  return true;
}

}  // namespace

bool Faults::ParseFailOption(const char *option_text, GError **error) {
  // At most four parts, so colons in the message survive: "Stop:2:org.example.Err:a:b" gives the
  // message "a:b".
  g_auto(GStrv) parts = g_strsplit(option_text, ":", 4);
  guint count = 0;
  // The length is tested first because an empty option splits into no parts at all, and parts[0]
  // would then be null.
  if (g_strv_length(parts) < 2 || parts[0][0] == '\0' || !parse_uint(parts[1], &count)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--fail wants METHOD:COUNT[:ERROR_NAME[:MESSAGE]], not \"%s\"", option_text);
    return false;
  }
  const char *name = parts[2] != nullptr ? parts[2] : "";
  if (name[0] != '\0' && !g_dbus_is_error_name(name)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--fail: \"%s\" is not a D-Bus error name", name);
    return false;
  }
  // With only two parts, parts[2] is the terminating null and parts[3] lies past the end, hence
  // the order of the tests. Empty strings make FailNext fill in its defaults.
  FailNext(parts[0], count, name, parts[2] != nullptr && parts[3] != nullptr ? parts[3] : "");
  return true;
}

bool Faults::ParseDelayOption(const char *option_text, GError **error) {
  // Two parts at most, so in "Stop:5:6" the second part is "5:6", which parse_uint refuses.
  g_auto(GStrv) parts = g_strsplit(option_text, ":", 2);
  guint ms = 0;
  if (g_strv_length(parts) != 2 || parts[0][0] == '\0' || !parse_uint(parts[1], &ms)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--delay wants METHOD:MILLISECONDS, not \"%s\"", option_text);
    return false;
  }
  SetDelay(parts[0], ms);
  return true;
}

// ---- Control interface ----

namespace {

void return_ok(GDBusMethodInvocation *invocation) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void return_invalid(GDBusMethodInvocation *invocation, const char *message) {
  g_dbus_method_invocation_return_dbus_error(invocation, SIM_ERROR_INVALID_ARGUMENT, message);
}

std::vector<gint32> int_array(GVariant *array) {
  gsize n = 0;
  const gint32 *values =
      static_cast<const gint32 *>(g_variant_get_fixed_array(array, &n, sizeof(gint32)));
  // Copies the values, since the pointer refers to the variant's own data. For an empty array n is
  // 0 and the result is an empty vector.
  return std::vector<gint32>(values, values + n);
}

// On null the invocation has already been answered with the error, so the caller must return
// without replying again.
Channel *channel_or_error(Simulator *sim, gint number, GDBusMethodInvocation *invocation) {
  Channel *channel = sim->channel(number);
  if (channel == nullptr) {
    g_autofree gchar *message =
        g_strdup_printf("There is no channel %d (1..%d)", number, sim->options.channels);
    g_dbus_method_invocation_return_dbus_error(invocation, SIM_ERROR_UNKNOWN_CHANNEL, message);
  }
  return channel;
}

}  // namespace

void control_handle_call(Simulator *sim, const gchar *method, GVariant *parameters,
                         GDBusMethodInvocation *invocation) {
  Faults *faults = sim->faults.get();
  std::string m = method;
  if (m == "FailNext") {
    const gchar *name = nullptr, *error_name = nullptr, *message = nullptr;
    guint count = 0;
    // The "&s" strings are borrowed from parameters and live only as long as it does; the registry
    // keeps its own copies.
    g_variant_get(parameters, "(&su&s&s)", &name, &count, &error_name, &message);
    if (name[0] == '\0') return return_invalid(invocation, "The method name is empty");
    if (error_name[0] != '\0' && !g_dbus_is_error_name(error_name))
      return return_invalid(invocation, "Not a D-Bus error name");
    faults->FailNext(name, count, error_name, message);
    return return_ok(invocation);
  }
  if (m == "SetDelay") {
    const gchar *name = nullptr;
    guint ms = 0;
    g_variant_get(parameters, "(&su)", &name, &ms);
    if (name[0] == '\0') return return_invalid(invocation, "The method name is empty");
    faults->SetDelay(name, ms);
    return return_ok(invocation);
  }
  if (m == "SetCreatePresetResults" || m == "SetAddUserGroupResults") {
    g_autoptr(GVariant) array = g_variant_get_child_value(parameters, 0);
    if (m == "SetCreatePresetResults")
      faults->SetCreatePresetResults(int_array(array));
    else
      faults->SetAddUserGroupResults(int_array(array));
    return return_ok(invocation);
  }
  if (m == "LeaveBus") {
    guint ms = 0;
    g_variant_get(parameters, "(u)", &ms);
    return_ok(invocation);  // the reply goes out before the names are released
    sim->bus->LeaveBus(ms);
    return;
  }
  if (m == "SetSocketFault") {
    const gchar *kind = nullptr, *message = nullptr;
    guint count = 0, ms = 0;
    gint domain = 0, code = 0;
    g_variant_get(parameters, "(&suii&su)", &kind, &count, &domain, &code, &message, &ms);
    std::string k = kind;
    if (k != "error" && k != "delay" && k != "drop" && k != "close" && k != "none")
      return return_invalid(invocation,
                            "The socket fault kind is none of error, delay, drop, close, none");
    faults->SetSocketFault(SocketFault{k, domain, code, message, ms}, count);
    return return_ok(invocation);
  }
  if (m == "GetSocketNoFdList") {
    guint count = 0;
    g_variant_get(parameters, "(u)", &count);
    faults->SetGetSocketNoFdList(count);
    return return_ok(invocation);
  }
  if (m == "GetCalls") {
    // The "@" format takes the finished array as it is and sinks the floating reference that Calls
    // returns.
    return g_dbus_method_invocation_return_value(invocation,
                                                 g_variant_new("(@a(ssv))", faults->Calls()));
  }
  if (m == "ClearCalls") {
    faults->ClearCalls();
    return return_ok(invocation);
  }
  if (m == "Reset") {
    faults->Reset();
    sim->sockets->ResetQueues();
    coordinator_reset(sim);
    return return_ok(invocation);
  }
  if (m == "EmitPtzAction") {
    gint number = 0;
    const gchar *action = nullptr;
    g_variant_get(parameters, "(i&s)", &number, &action);
    Channel *channel = channel_or_error(sim, number, invocation);
    if (channel == nullptr) return;
    coordinator_emit_action(sim, channel, action);
    return return_ok(invocation);
  }
  if (m == "GetPosition") {
    gint number = 0;
    g_variant_get(parameters, "(i)", &number);
    Channel *channel = channel_or_error(sim, number, invocation);
    if (channel == nullptr) return;
    // The position is a copy taken from the head, whereas the motion flag in the reply comes from
    // the channel, not from the head's moving().
    HeadPosition where = channel->head.position();
    return g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(dddb)", where.pan, where.tilt, where.zoom,
                                  channel->in_motion ? TRUE : FALSE));
  }
  if (m == "SetDriverCapabilities") {
    gint number = 0, move = 0, extra = 0;
    g_variant_get(parameters, "(iii)", &number, &move, &extra);
    // Channel numbers start at 1, which leaves 0 to mean every channel. It has to be handled
    // before the lookup of a single channel.
    if (number == 0) {
      for (auto &channel : sim->channels) {
        channel->move_capabilities = move;
        channel->extra_capabilities = extra;
      }
      return return_ok(invocation);
    }
    Channel *channel = channel_or_error(sim, number, invocation);
    if (channel == nullptr) return;
    channel->move_capabilities = move;
    channel->extra_capabilities = extra;
    return return_ok(invocation);
  }
  // Names that match no branch end here, so the invocation is still answered.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "Unknown method");
}

}  // namespace velmora_sim
