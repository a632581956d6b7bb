#pragma once
// The wall clock in local time, for time stamps in trace lines and logs.
namespace plat {

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime local_time_now();

}  // namespace plat
