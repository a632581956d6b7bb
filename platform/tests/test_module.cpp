// A tiny loadable module with per-instance state, to check that two loaded
// copies of one file are independent.
extern "C" __attribute__((visibility("default"))) int counter_next() {
  static int counter = 0;
  return ++counter;
}
