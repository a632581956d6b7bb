/*
 * Drives one balance through TelegramEngine operations, each an input list of id and value fields
 * and an output list that receives the reply. Weight reads poll read_weight_and_status and reduce
 * each pass to a state with classify_weight_result. Establishment runs connect_balance,
 * establish_connection, negotiate_baud and set_balance_baud, then ensure_ready and
 * identify_ready_balance, which ends in balance_data_reader. The kept weight and status records,
 * the device error and the establishing flag are shared state under state_lock_. An error-clearing
 * deadline is checked by apply_error_clearing at the start of each locked accessor, so it takes
 * effect only when one of them runs.
 */
#include "commlib/qtav/balance.h"

#include <algorithm>
#include <array>
#include <climits>

#include "platform/clock.h"

namespace qtav {

namespace {

inline constexpr int kIdVersion = 0;
inline constexpr int kIdDescriptor = 10;
inline constexpr int kIdFirstValue = 11;
inline constexpr int kIdLastValue = 12;
inline constexpr int kIdRangeValue13 = 13;
inline constexpr int kIdRangeValue14 = 14;
inline constexpr int kIdClearTare = 19;
inline constexpr int kIdPresetTare = 29;
inline constexpr int kIdWeight = 30;
inline constexpr int kIdWeightLevel = 31;
inline constexpr int kIdWeight32 = 32;
inline constexpr int kIdWeight32Level = 33;
inline constexpr int kIdStatus = 48;
inline constexpr int kIdNewValue = 53;
inline constexpr int kIdReadiness = 54;
inline constexpr int kIdReset = 64;
inline constexpr int kIdClearError = 65;
inline constexpr int kIdReadParameter = 85;
inline constexpr int kIdWriteParameter = 86;
inline constexpr int kIdRestart = 88;
inline constexpr int kIdBalanceBaud = 91;
inline constexpr int kIdSetBaud = 92;

inline constexpr std::uint32_t kReadyFailPauseMs = 300;
inline constexpr std::uint32_t kRestartPauseMs = 200;
inline constexpr std::uint32_t kLineSettleMs = 10;
inline constexpr std::uint32_t kWeightPollMs = 10;
inline constexpr int kNegotiationAttempts = 3;

// Ids 30 to 33 are the weight reads; for other ids read_weight_record does not report overload or
// underload.
bool is_weight_id(int id) { return id >= kIdWeight && id <= kIdWeight32Level; }

// Speed code of id 92; any other speed counts as 9600.
int speed_code(int baud) {
  // Together with speed_of_code: 57600 gives code 4 and back 57600, while 115200 or 9600 gives 0
  // and back 9600, so set_balance_baud switches the line to 9600 for any unlisted speed.
  switch (baud) {
    case 19200: return 2;
    case 38400: return 3;
    case 57600: return 4;
    default: return 0;
  }
}

int speed_of_code(int code) {
  switch (code) {
    case 2: return 19200;
    case 3: return 38400;
    case 4: return 57600;
    default: return 9600;
  }
}

// The time limit of a weight read in milliseconds (none: -1, a single pass).
long limit_ms(const BalanceNumber* limit) {
  if (!limit) return -1;
  std::uint64_t magnitude = 0;
  // The limit is taken with three implied decimals, so a limit of 2.5 gives 2500 ms. An invalid
  // number gives -1, and an overflow or anything above INT_MAX is capped to INT_MAX. The sign is
  // kept, so a negative limit also means a single pass.
  int r = commlib::number_to_integer(magnitude, *limit, 3, 0);
  if (r == -2) return -1;
  long ms = (r == -1 || magnitude > INT_MAX) ? INT_MAX : static_cast<long>(magnitude);
  return commlib::number_is_negative(*limit) ? -ms : ms;
}

}  // namespace

Balance::Balance(TelegramEngine& engine, Clock clock) : engine_(engine), clock_(std::move(clock)) {
  // The reader is a replaceable member, so identify_ready_balance and write_parameter call
  // whatever reader is installed.
  balance_data_reader = [this] { return default_balance_data(); };
}

// An injected clock replaces the monotonic clock for deadlines; pause always uses the monotonic
// clock.
std::uint64_t Balance::now() const { return clock_ ? clock_() : plat::monotonic_ms(); }

// Sleeps in slices of at most 10 ms so that an abort ends the wait early; returns false when
// aborted.
bool Balance::pause(std::uint32_t ms) {
  const std::uint64_t end = plat::monotonic_ms() + ms;
  while (!engine_.aborted()) {
    std::uint64_t t = plat::monotonic_ms();
    if (t >= end) return true;
    plat::sleep_ms(static_cast<std::uint32_t>(std::min<std::uint64_t>(end - t, 10)));
  }
  return false;
}

// ---- device error ----

void Balance::arm_error_clearing(bool clears_establishing) {
  // Once due, the clearing resets the device error; with clears_establishing it also ends
  // establishment.
  error_clear_at_ = now() + kDeviceErrorClearMs;
  error_clear_ends_establishing_ = clears_establishing;
}

void Balance::apply_error_clearing() {
  // Runs only under state_lock_; a deadline that has passed is consumed once.
  if (!error_clear_at_ || now() < *error_clear_at_) return;
  error_clear_at_.reset();
  device_error_ = 0;
  if (error_clear_ends_establishing_) establishing_ = false;
}

void Balance::set_device_error(int code) {
  std::lock_guard lock(state_lock_);
  apply_error_clearing();
  // During establishment the error is stored without a clearing deadline and the kept records
  // survive; otherwise the records are dropped and the error clears itself later.
  if (!establishing_) {
    kept_weight_ = {};
    kept_status_ = {};
    arm_error_clearing(true);
  }
  device_error_ = code;
}

int Balance::device_error() {
  std::lock_guard lock(state_lock_);
  apply_error_clearing();
  return device_error_;
}

bool Balance::establishing() {
  std::lock_guard lock(state_lock_);
  apply_error_clearing();
  return establishing_;
}

void Balance::set_establishing(bool on) {
  std::lock_guard lock(state_lock_);
  apply_error_clearing();
  establishing_ = on;
}

void Balance::check_balance_error() {
  std::lock_guard lock(state_lock_);
  apply_error_clearing();
  // The error is recomputed from the kept status on each call; the clearing deadline is armed only
  // while balance_error_timer_armed_ is unset.
  device_error_ = 0;
  if (!kept_status_.error_present()) return;
  if (!balance_error_timer_armed_) {
    balance_error_timer_armed_ = true;
    arm_error_clearing(false);
  }
  device_error_ = kept_status_.error_number();
}

void Balance::clear_kept_records() {
  std::lock_guard lock(state_lock_);
  kept_weight_ = {};
  kept_status_ = {};
}

void Balance::keep_records(const WeightRecord* weight, const StatusRecord* status) {
  std::lock_guard lock(state_lock_);
  if (weight) kept_weight_ = *weight;
  if (status) kept_status_ = *status;
}

WeightRecord Balance::kept_weight() const {
  std::lock_guard lock(state_lock_);
  return kept_weight_;
}

StatusRecord Balance::kept_status() const {
  std::lock_guard lock(state_lock_);
  return kept_status_;
}

// ---- reads ----

int Balance::await_new_value() {
  // The first byte from id 53 is the reference that the later reads are compared with.
  std::uint8_t first = 0;
  int r = engine_.operation({id_field(kIdNewValue)}, {out_u8(first)});
  if (r != kOk) return r;
  const std::uint64_t give_up = now() + poll_limit_ms_;
  // Polls without pausing until the byte changes, a read fails (its result is returned) or
  // poll_limit_ms_ passes (a link timeout).
  for (;;) {
    std::uint8_t value = 0;
    r = engine_.operation({id_field(kIdNewValue)}, {out_u8(value)});
    if (r != kOk || value != first) return r;
    if (now() >= give_up) return kLinkBase + kLinkTimeout;
  }
}

void Balance::read_status() {
  WeightRecord weight;
  StatusRecord status;
  if (engine_.operation({id_field(kIdWeight), id_field(kIdStatus)}, {out_block(weight.bytes), out_block(status.bytes)}) ==
      kOk)
    keep_records(&weight, &status);
  // Runs even when the read failed, and then works on the records kept from before.
  check_balance_error();
}

int Balance::read_weight_kind() {
  // Its result is ignored, so the weight is read also after a timeout. A failed weight read gives
  // kind 0.
  await_new_value();
  WeightRecord weight;
  if (engine_.operation({id_field(kIdWeight)}, {out_block(weight.bytes)}) != kOk) return 0;
  return weight.kind();
}

int Balance::read_weight_and_status(WeightRecord& weight, StatusRecord& status, int id, int level) {
  const std::initializer_list<OutField> outputs = {out_block(weight.bytes), out_block(status.bytes)};
  // Levels 1 to 3 of ids 30 and 32 use the level ids 31 and 33 with a level byte; level 4 of id 30
  // sends level byte 0. Every request also asks for the status (id 48), whose record follows the
  // weight's.
  if (id == kIdWeight && level >= 1 && level <= 3)
    return engine_.transact(kOperationCommand, {id_field(kIdWeightLevel), u8_field(level), id_field(kIdStatus)}, outputs);
  if (id == kIdWeight32 && level >= 1 && level <= 3)
    return engine_.transact(kOperationCommand, {id_field(kIdWeight32Level), u8_field(level), id_field(kIdStatus)},
                            outputs);
  if (id == kIdWeight && level == 4)
    return engine_.transact(kOperationCommand, {id_field(kIdWeightLevel), u8_field(0), id_field(kIdStatus)}, outputs);
  return engine_.transact(kOperationCommand, {id_field(id), id_field(kIdStatus)}, outputs);
}

int Balance::read_weight_record(WeightRecord& weight, StatusRecord& status, int id, int mode,
                                const BalanceNumber* limit, int level) {
  // A preset read that succeeds returns at once without classification; a failed one goes on into
  // the polling loop below with the same id.
  if (id == kFnPreset1 || id == kFnPreset2) {
    if (engine_.operation({id_field(kFnPreset1), u8_field(id == kFnPreset1 ? 1 : 2), id_field(kIdStatus)},
                          {out_block(weight.bytes), out_block(status.bytes)}) == kOk)
      return kWeightOk;
  }
  // The wait limit belongs to this read alone: a deadline, or a single pass.
  const long ms = limit_ms(limit);
  // A zero limit is neither a single pass nor a deadline, so the loop runs until the state is
  // final. Example: a limit of 0.05 gives 50 ms, and passes about 10 ms apart repeat until the
  // weight is ok, a final state is reached or 50 ms are over.
  const bool single_pass = ms < 0 || !limit;
  const bool has_deadline = ms > 0;
  const std::uint64_t deadline = has_deadline ? now() + static_cast<std::uint64_t>(ms) : 0;
  auto limit_reached = [&] { return single_pass || (has_deadline && now() >= deadline); };

  int state = kWeightOk;
  bool expired = false;
  for (;;) {
    if (read_weight_and_status(weight, status, id, level) != kOk) {
      // A failed telegram whose low result byte is 9 counts as not ready and ends the loop; any
      // other failure is a balance error.
      state = (engine_.last_result() & 0xFF) == 9 ? 9 : kWeightBalanceError;
    } else {
      high_resolution_ = status.high_resolution();
      state = classify_weight_result(weight, status, mode);
      if (!is_weight_id(id) && (state == kWeightOverload || state == kWeightUnderload)) state = kWeightOk;
    }
    expired = limit_reached();
    // The pause comes before the break test, so a pass that ends on a final state still waits 10
    // ms; an expired pass does not.
    if (!expired) pause(kWeightPollMs);
    if (expired || state == kWeightOk || state == kWeightBalanceError || state == 9) break;
  }
  if (state == 9) return kWeightNotReady;
  if (state == kWeightOk) return kWeightOk;
  // Only a deadline that ran out reports kWeightLimitExpired; a single pass returns the state of
  // its one read.
  return expired && !single_pass ? kWeightLimitExpired : state;
}

int Balance::classify_weight_result(const WeightRecord& weight, const StatusRecord& status, int mode) {
  // A balance error sets the device error directly and arms its clearing only once, as
  // check_balance_error does.
  if (status.error_present()) {
    std::lock_guard lock(state_lock_);
    apply_error_clearing();
    if (!balance_error_timer_armed_) {
      balance_error_timer_armed_ = true;
      arm_error_clearing(false);
    }
    device_error_ = status.error_number();
    return kWeightBalanceError;
  }
  // Status mode accepts any reading without a balance error. The checks below run in this order,
  // so overload wins over not ready.
  if (mode == kModeStatus) return kWeightOk;
  if (status.overload()) return kWeightOverload;
  if (status.underload()) return kWeightUnderload;
  if (!status.ready() || status.not_ready()) return kWeightNotReady;
  if (!weight.kind_is_valid_weight() || commlib::number_is_none(weight.value())) return kWeightNotReady;
  if (mode == kModeStable && !status.stable_for_mode2()) return kWeightNotStable;
  return kWeightOk;
}

int Balance::read_weight_reply(commlib::WeightText& text, int* kind, WeightStatusCopy* copy, int id, int mode,
                               const BalanceNumber* limit, int level) {
  WeightRecord weight;
  StatusRecord status;
  // The limit is passed only in stable mode; every other mode reads in a single pass.
  int r = read_weight_record(weight, status, id, mode, mode == kModeStable ? limit : nullptr, level);
  // The copy is filled also when the read fails. On success the weight record is kept, the status
  // record is not.
  if (copy) *copy = commlib::make_status_copy(weight, status);
  if (r != kWeightOk) return r;
  keep_records(&weight, nullptr);
  text = commlib::weight_reply_text(weight, status, id, level);
  if (kind) *kind = weight.kind();
  return kWeightOk;
}

int Balance::format_weight_reply(std::string& text, int* kind, WeightStatusCopy* copy, int id, int mode,
                                 const BalanceNumber* limit, int level) {
  commlib::WeightText weight_text;
  const int r = read_weight_reply(weight_text, kind, copy, id, mode, limit, level);
  // text is left as it was on failure.
  if (r == kWeightOk) text = weight_text.view();
  return r;
}

// ---- tare and zero ----

int Balance::cancel_tare_function(int fn) {
  int r = -1;
  // Tare, tare T and zero are cancelled by the id after their own, the two numbered tares by id 27
  // with a byte derived from fn. Any other fn sends nothing and gives 0.
  if (fn == kFnTare || fn == kFnTareT || fn == kFnZero) r = engine_.operation({id_field(fn + 1)}, {});
  if (fn == kFnTare1 || fn == kFnTare2) r = engine_.operation({id_field(27), u8_field(fn - 25)}, {});
  return r == kOk ? 1 : 0;
}

int Balance::clear_tare_memory(int fn) {
  int which = -1;
  if (fn == kFnTare || fn == kFnTareT) which = 0;
  if (fn == kFnTare1) which = 1;
  if (fn == kFnTare2) which = 2;
  // Functions without a tare memory give 1 without a telegram; the others return the engine's
  // result.
  if (which < 0) return 1;
  return engine_.operation({id_field(kIdClearTare), u8_field(which)}, {});
}

int Balance::tare_zero(int fn, int mode, const BalanceNumber* limit) {
  // The mode goes to parameter 5 before the function; that write's result is not checked.
  write_parameter(5, mode);
  int r = -1;
  if (fn == kFnTare || fn == kFnTareT || fn == kFnZero) r = engine_.operation({id_field(fn)}, {});
  if (fn == kFnTare1 || fn == kFnTare2) r = engine_.operation({id_field(26), u8_field(fn - 25)}, {});
  if (r != kOk) return 1;
  // After a successful function, three new values are awaited unless the limit is negative. The
  // result is 0 on success and 1 when the function failed.
  if (!(limit && commlib::number_is_negative(*limit)))
    for (int i = 0; i < 3; ++i) await_new_value();
  return 0;
}

int Balance::set_preset_tare(const BalanceNumber& number, int fn) {
  if (commlib::number_is_negative(number)) return 5;  // a negative preset tare
  int kind = read_weight_kind();
  if (kind < 4 || kind > 7) return 1;
  // Parameter 6 is saved only once; a value already saved by an earlier call is kept.
  if ((kind == 4 || kind == 5) && !saved_parameter_6_) saved_parameter_6_ = read_parameter(6);
  int r = engine_.operation({id_field(kIdPresetTare), u8_field(fn == kFnPreset1 ? 1 : 2), number_field(number)}, {});
  // 0 on success, 4 when the low result byte is 3, otherwise 1.
  int result = r == kOk ? 0 : ((engine_.last_result() & 0xFF) == 3 ? 4 : 1);
  kind = read_weight_kind();
  // The kind is read again after the preset: kinds 4 and 5 get the saved parameter 6 back, and
  // kinds 6 and 7 get parameter 6 set to 2.
  if ((kind == 4 || kind == 5) && saved_parameter_6_) {
    write_parameter(6, *saved_parameter_6_);
    saved_parameter_6_.reset();
  } else if (kind == 6 || kind == 7) {
    write_parameter(6, 2);
  }
  return result;
}

int Balance::preset_tare_from_weight(const BalanceNumber& number, int fn) {
  WeightRecord weight;
  StatusRecord status;
  // The new preset is the present preset tare (level 3 of fn) plus the weight (id 30, level 2)
  // plus number.
  int r = read_weight_record(weight, status, fn, kModeSingle, nullptr, 3);
  if (r == kWeightOk) {
    BalanceNumber total = weight.value();
    r = read_weight_record(weight, status, kIdWeight, kModeSingle, nullptr, 2);
    if (r == kWeightOk) {
      bool added = commlib::number_add(total, total, weight.value()) == 1 &&
                   commlib::number_add(total, total, number) == 1;
      r = added ? set_preset_tare(total, fn) : 1;
    }
  }
  // On kWeightUnderload the preset is cleared (BalanceNumber{} is zero), the balance is tared, and
  // number alone becomes the preset.
  if (r != kWeightUnderload) return r;
  set_preset_tare(BalanceNumber{}, fn);
  r = tare_zero(kFnTare, kModeSingle, nullptr);
  return r == 0 ? set_preset_tare(number, fn) : r;
}

// ---- balance parameters ----

int Balance::read_parameter(int n) {
  std::uint8_t value = 0;
  std::uint8_t second = 0;
  // The reply carries two bytes and only the first is returned; a failed read also gives 0.
  if (engine_.operation({id_field(kIdReadParameter), u8_field(n)}, {out_u8(value), out_u8(second)}) != kOk) return 0;
  return value;
}

int Balance::write_parameter(int n, int value) {
  std::uint16_t refused = 0;
  if (engine_.operation({id_field(kIdWriteParameter), u8_field(n), u8_field(value)}, {out_u16(refused)}) != kOk)
    return 0;
  // Returns 0 when the telegram fails, the negated refusal code when the balance refuses, and 1
  // when it accepts.
  if (refused != 0) return -static_cast<int>(refused);
  // An accepted value changes what the balance measures (7, 25, 27, 29) or
  // how masks are read (40); a refused one changes nothing.
  if (n == 7 || n == 25 || n == 27 || n == 29) {
    balance_data_reader();
    read_status();
    read_weight_kind();
  }
  if (n == 40) kept_parameter_40_ = value;
  return 1;
}

// ---- restart, reset, speed, establishment ----

int Balance::balance_restart() {
  set_establishing(true);
  // The restart telegram's result is not checked; the result is connect_balance's.
  engine_.operation({id_field(kIdRestart), u8_field(1)}, {});
  return connect_balance();
}

int Balance::balance_reset() {
  set_establishing(true);
  // Gives 1 only when the reset telegram fails; after it succeeds the result is 0 whatever the
  // reconnection gives.
  if (engine_.operation({id_field(kIdReset)}, {}) != kOk) return 1;
  connect_balance();
  return 0;
}

int Balance::read_balance_baud() {
  std::uint8_t value = 0;
  engine_.operation({id_field(kIdBalanceBaud)}, {out_u8(value)});
  // The speed is in the top two bits; a failed read leaves 0 and gives 9600.
  switch (value >> 6) {
    case 2: return 19200;
    case 3: return 38400;
    default: return 9600;
  }
}

int Balance::set_balance_baud(int baud) {
  TelegramLink* link = engine_.link();
  // Without a serial link there is no speed to set, and the call succeeds.
  if (!link || !link->is_serial()) return 1;
  const int code = speed_code(baud);
  int r = engine_.operation({id_field(kIdSetBaud), u8_field(code)}, {});
  engine_.batch_request(2);
  if (r != kOk) return 0;
  // The line is switched only after the balance accepted the new speed; the version read at that
  // speed confirms that both sides match.
  link->set_baud(speed_of_code(code));
  pause(kLineSettleMs);
  std::array<std::uint8_t, 10> version{};
  return engine_.operation({id_field(kIdVersion)}, {out_block(version)}) == kOk ? 1 : 0;
}

int Balance::negotiate_baud(int baud) {
  TelegramLink* link = engine_.link();
  if (!link || !link->is_serial()) return 1;
  // Each try starts from 9600 and a break, so the balance is addressed at its starting speed; an
  // abort ends the tries.
  for (int i = 0; i < kNegotiationAttempts && !engine_.aborted(); ++i) {
    link->set_baud(9600);
    pause(kLineSettleMs);
    link->send_break();
    if (set_balance_baud(baud)) return 1;
  }
  return 0;
}

int Balance::ensure_ready() {
  std::uint8_t mode = 0;
  if (engine_.operation({id_field(kIdReadiness)}, {out_u8(mode)}) != kOk) {
    pause(kReadyFailPauseMs);
    return 0;
  }
  std::uint8_t ignored = 0;
  engine_.operation({}, {out_u8(ignored)});
  // Mode 1 is ready; any other mode restarts the balance and negotiates the speed again.
  if (mode == 1) return 1;
  engine_.operation({id_field(kIdRestart), u8_field(1)}, {});
  pause(kRestartPauseMs);
  set_establishing(true);
  if (TelegramLink* link = engine_.link()) link->set_baud(9600);
  int ok = negotiate_baud(configured_speed_);
  set_establishing(false);
  return ok;
}

int Balance::poll_until_ready() {
  const std::uint64_t give_up = now() + poll_limit_ms_;
  for (;;) {
    StatusRecord status;
    if (engine_.operation({id_field(kIdStatus)}, {out_block(status.bytes)}) != kOk) return 1;
    // Polls without pausing; identified_ is set only when the status is ready for a value. A
    // failed read or the end of poll_limit_ms_ gives 1.
    if (status.ready_for_value()) {
      identified_ = true;
      return 0;
    }
    if (now() >= give_up) return 1;
  }
}

int Balance::establish_connection() {
  // The attempts are restored at the end; the reply timeout is set back to the default, not to its
  // value before the call.
  const int kept_attempts = engine_.attempts();
  engine_.set_reply_timeout(kEstablishReplyTimeoutMs);
  engine_.set_attempts(kEstablishAttempts);
  int ok = negotiate_baud(configured_speed_);
  // Establishment ends before set_device_error, so the identification error drops the kept records
  // and gets a clearing deadline.
  set_establishing(false);
  if (!ok) set_device_error(ERR_IDENTIFICATION);
  engine_.set_reply_timeout(kDefaultReplyTimeoutMs);
  // ensure_ready runs only after a successful negotiation.
  if (ok) ok = ensure_ready();
  const bool identified = ok && identify_ready_balance();
  set_establishing(false);
  // The callback runs whether the establishment succeeded or not.
  if (on_established) on_established();
  engine_.set_attempts(kept_attempts);
  return identified ? 0 : 1;
}

// After the balance answered ready: parameter 40, clear its error, poll until
// it is ready, then read its status and balance data (two tries). A balance
// whose data cannot be read gets the abort telegram and the error 312.
bool Balance::identify_ready_balance() {
  kept_parameter_40_ = read_parameter(40);
  engine_.operation({id_field(kIdClearError)}, {});
  poll_until_ready();
  bool data_read = false;
  // A failed status read uses up a try without calling the reader.
  for (int attempt = 0; attempt < 2 && !data_read; ++attempt) {
    StatusRecord status;
    if (engine_.operation({id_field(kIdStatus)}, {out_block(status.bytes)}) != kOk) continue;
    high_resolution_ = status.high_resolution();
    raw_commands_allowed_ = !status.raw_commands_refused();
    data_read = balance_data_reader() == 0;
  }
  if (!data_read) {
    static constexpr std::uint8_t kAbortPayload[] = {0x10, 0xDF, 0x00};
    std::array<std::uint8_t, 256> reply{};
    engine_.telegram_exchange(reply, kAbortPayload);
    // Same order as in establish_connection, so the error gets a clearing deadline.
    set_establishing(false);
    set_device_error(ERR_IDENTIFICATION);
    return false;
  }
  read_weight_kind();
  read_status();
  return true;
}

int Balance::connect_balance() {
  clear_kept_records();
  identified_ = false;
  set_establishing(true);
  // Cleared while establishing, so no clearing deadline is armed.
  set_device_error(0);
  // A naked balance counts as identified without any telegram.
  if (naked_) {
    identified_ = true;
    return 0;
  }
  return establish_connection();
}

int Balance::mark_establishing() {
  set_establishing(true);
  return 0;
}

// The balance-data reads of the establishment: the descriptor, the first and
// last values and the four values of every weighing range.
int Balance::default_balance_data() {
  await_new_value();
  std::array<std::uint8_t, 8> descriptor{};
  BalanceNumber value{};
  if (engine_.operation({id_field(kIdDescriptor)}, {out_block(descriptor)}) != kOk) return 1;
  if (engine_.operation({id_field(kIdFirstValue), u8_field(0)}, {out_number(value)}) != kOk) return 1;
  // The last value is asked for at index descriptor[7] - 1, and at most four ranges are read; the
  // first failed read gives 1.
  if (engine_.operation({id_field(kIdLastValue), u8_field(descriptor[7] - 1)}, {out_number(value)}) != kOk) return 1;
  const int ranges = std::min<int>(descriptor[7], 4);
  for (int r = 0; r < ranges; ++r)
    for (int id : {kIdRangeValue14, kIdRangeValue13, kIdFirstValue, kIdLastValue})
      if (engine_.operation({id_field(id), u8_field(r)}, {out_number(value)}) != kOk) return 1;
  return 0;
}

}  // namespace qtav
