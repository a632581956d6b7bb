// A stand-in "Fendrel.dll" for the tests: exports `_UnicodeToBitmap` only.
extern "C" __attribute__((visibility("default"))) int _UnicodeToBitmap(const void*, int, int, const char*) {
  return 0;
}
