#pragma once
// The balance operations of one Qtavlink instance: the device error and its
// clearing time, weight and status reads, tare, zero and preset tare,
// restart and reset, the speed negotiation, the readiness check and the
// connection establishment that runs at every open. Each operation sends its
// telegrams through the instance's telegram engine and hands plain results
// back to the command interpreter.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "commlib/number_format.h"
#include "commlib/scale_api.h"
#include "commlib/qtav/engine.h"
#include "commlib/weight_record.h"
#include "commlib/weight_reply.h"

namespace qtav {

inline constexpr std::uint32_t kDeviceErrorClearMs = 3000;
// Bound of the polls that wait for the balance (new value, readiness).
inline constexpr std::uint32_t kPollLimitMs = 10000;
inline constexpr std::uint32_t kEstablishReplyTimeoutMs = 250;
inline constexpr int kEstablishAttempts = 2;

// Weight read modes.
inline constexpr int kModeSingle = 1;
inline constexpr int kModeStable = 2;
inline constexpr int kModeStatus = 3;

// Results of a weight read.
inline constexpr int kWeightOk = 0;
inline constexpr int kWeightNotReady = 1;
inline constexpr int kWeightLimitExpired = 2;
inline constexpr int kWeightBalanceError = 3;
inline constexpr int kWeightOverload = 4;
inline constexpr int kWeightUnderload = 5;
inline constexpr int kWeightNotStable = 6;

// Tare and zero function numbers.
inline constexpr int kFnTare = 20;
inline constexpr int kFnTareT = 22;
inline constexpr int kFnZero = 24;
inline constexpr int kFnTare1 = 26;
inline constexpr int kFnTare2 = 27;
inline constexpr int kFnPreset1 = 28;
inline constexpr int kFnPreset2 = 29;

using commlib::BalanceNumber;
using commlib::StatusRecord;
using commlib::WeightRecord;
using commlib::WeightStatusCopy;

class Balance {
 public:
  // Milliseconds of a monotonic clock; tests set their own.
  using Clock = std::function<std::uint64_t()>;

  explicit Balance(TelegramEngine& engine, Clock clock = {});
  Balance(const Balance&) = delete;
  Balance& operator=(const Balance&) = delete;

  // Session settings (switch N and the configured speed of switch B / INI).
  void set_naked(bool on) { naked_ = on; }
  bool naked() const { return naked_; }
  void set_configured_speed(int baud) { configured_speed_ = baud; }
  int configured_speed() const { return configured_speed_; }
  // Bound of the new-value and readiness polls (tests shorten it).
  void set_poll_limit_ms(std::uint32_t ms) { poll_limit_ms_ = ms; }

  // ---- device error ----
  void set_device_error(int code);
  // The start of every command: the device error becomes 0, nothing else.
  void clear_device_error() { device_error_ = 0; }
  int device_error();
  // Sets the device error from the kept status record's balance error, or 0.
  void check_balance_error();

  // ---- reads ----
  int await_new_value();
  void read_status();
  int read_weight_kind();
  int read_weight_record(WeightRecord& weight, StatusRecord& status, int id, int mode,
                         const BalanceNumber* limit, int level);
  int classify_weight_result(const WeightRecord& weight, const StatusRecord& status, int mode);
  // Reads a weight and writes the weight-reply text (state letter, value,
  // unit); kind and copy are optional. The text is written only on success.
  int read_weight_reply(commlib::WeightText& text, int* kind, WeightStatusCopy* copy, int id, int mode,
                        const BalanceNumber* limit, int level);
  int format_weight_reply(std::string& text, int* kind, WeightStatusCopy* copy, int id, int mode,
                          const BalanceNumber* limit, int level);

  // ---- tare and zero ----
  int cancel_tare_function(int fn);
  int clear_tare_memory(int fn);
  int tare_zero(int fn, int mode, const BalanceNumber* limit);
  int set_preset_tare(const BalanceNumber& number, int fn);
  int preset_tare_from_weight(const BalanceNumber& number, int fn);

  // ---- balance parameters ----
  int read_parameter(int n);
  int write_parameter(int n, int value);

  // ---- restart, reset, speed, establishment ----
  int balance_restart();
  int balance_reset();
  int read_balance_baud();
  int set_balance_baud(int baud);
  int negotiate_baud(int baud);
  int ensure_ready();
  int establish_connection();
  int connect_balance();
  int mark_establishing();

  // ---- state read by the interpreter ----
  bool identified() const { return identified_; }
  bool establishing();
  bool high_resolution() const { return high_resolution_; }
  bool raw_commands_allowed() const { return raw_commands_allowed_; }
  int kept_parameter_40() const { return kept_parameter_40_; }
  WeightRecord kept_weight() const;
  StatusRecord kept_status() const;

  // Reads the balance data (ranges and their values) after the balance
  // answered ready; 0 on success. The information operations replace it.
  std::function<int()> balance_data_reader;
  // Runs at the end of every establishment (the display's metrics cache).
  std::function<void()> on_established;

  TelegramEngine& engine() { return engine_; }

 private:
  std::uint64_t now() const;
  // Sleeps, ending early when the abort flag is set. False when aborted.
  bool pause(std::uint32_t ms);
  void arm_error_clearing(bool clears_establishing);
  void apply_error_clearing();
  void set_establishing(bool on);
  void clear_kept_records();
  void keep_records(const WeightRecord* weight, const StatusRecord* status);
  int read_weight_and_status(WeightRecord& weight, StatusRecord& status, int id, int level);
  int default_balance_data();
  int poll_until_ready();
  bool identify_ready_balance();

  TelegramEngine& engine_;
  Clock clock_;
  bool naked_ = false;
  int configured_speed_ = 9600;
  std::uint32_t poll_limit_ms_ = kPollLimitMs;

  // Written by the caller's thread and read by others (the server, tests).
  mutable std::mutex state_lock_;
  std::atomic<int> device_error_{0};
  std::atomic<bool> establishing_{false};
  std::optional<std::uint64_t> error_clear_at_;
  bool error_clear_ends_establishing_ = false;
  bool balance_error_timer_armed_ = false;
  WeightRecord kept_weight_;
  StatusRecord kept_status_;

  std::atomic<bool> identified_{false};
  std::atomic<bool> high_resolution_{false};
  std::atomic<bool> raw_commands_allowed_{false};
  int kept_parameter_40_ = 0;
  std::optional<int> saved_parameter_6_;
};

}  // namespace qtav
