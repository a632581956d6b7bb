// viewer-bench: the trace viewer (TextLogDlg) loading one large trace file,
// as the main window's "Server Log" does: the time until the viewer has
// painted its first screen of text, the time until the last line is in, and
// the process's peak memory above what it held before, against the file's
// size. Needs a display (scripts/bench.sh runs it on a virtual one).
//   viewer-bench <megabytes> [<folder for the trace>]
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/verdict.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "wizard/text_log_dlg.h"

namespace {

// The viewer's aims: the first screen within 0.5 s at any size; from 10 MB
// on, memory at most 3 x the file; 50 MB and more loaded within 2 s.
void printAims(std::size_t megabytes, std::uint64_t firstScreenMs, std::uint64_t lastLineMs, double memoryRatio) {
  std::printf("  aim: first screen within 500 ms: %s\n", bench::verdict(firstScreenMs <= 500).c_str());
  if (megabytes >= 10)
    std::printf("  aim: peak memory at most 3 x the file: %s\n", bench::verdict(memoryRatio <= 3).c_str());
  if (megabytes >= 50)
    std::printf("  aim: last line within 2 s: %s\n", bench::verdict(lastLineMs <= 2000).c_str());
}

// A trace of `bytes` bytes in the server's line form, with a few non-ASCII
// characters, written to `path`.
bool WriteTrace(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  for (unsigned n = 0; written < bytes; ++n) {
    char line[160];
    const int length = std::snprintf(line, sizeof line,
                                     "[%02u:%02u:%02u.%03u] Scale%u  SND \"W\" RCV \"S S     %6u.%01u g\" W\xC3\xA4gung %u\r\n",
                                     n / 360000 % 24, n / 6000 % 60, n / 100 % 60, n % 1000, n % 8, n % 99991, n % 10, n);
    out.write(line, length);
    written += static_cast<std::size_t>(length);
  }
  return static_cast<bool>(out);
}

// The peak resident memory of this process (VmHWM), in kB.
long PeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void Pump() {
  wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
  wxTheApp->ProcessIdle();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: viewer-bench <megabytes> [folder]\n");
    return 2;
  }
  const std::size_t megabytes = std::strtoul(argv[1], nullptr, 10);
  const std::string folder = argc > 2 ? argv[2] : plat::make_private_temp_dir("viewer-bench-");
  const std::string path = folder + "/KvrOPC1.trc";
  if (megabytes == 0 || !WriteTrace(path, megabytes << 20)) {
    std::fprintf(stderr, "viewer-bench: cannot write %s\n", path.c_str());
    return 2;
  }
  const std::uintmax_t fileBytes = std::filesystem::file_size(path);

  wxApp::SetInstance(new wxApp);
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  if (!wxEntryStart(wxArgc, wxArgv)) {
    std::fprintf(stderr, "viewer-bench: the toolkit cannot start (no display?)\n");
    return 1;
  }
  {
    wxGUIEventLoop loop;
    wxEventLoopBase::SetActive(&loop);
    auto* viewer = new TextLogDlg(nullptr, 10046, "Log", wxDefaultPosition, wxSize(800, 600),
                                  wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    viewer->Show();
    for (int i = 0; i < 50; ++i) Pump();
    const long baseKb = PeakKb();
    bool painted = false;
    viewer->GetTextCtrl()->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
      painted = viewer->GetTextCtrl()->GetLength() > 0;
      event.Skip();
    });

    const std::uint64_t start = plat::monotonic_ms();
    viewer->LoadFiles({wxString::FromUTF8(path)});
    viewer->GetTextCtrl()->Refresh();
    while (!painted) Pump();
    const std::uint64_t firstScreen = plat::monotonic_ms() - start;
    while (viewer->IsLoading()) Pump();
    const std::uint64_t lastLine = plat::monotonic_ms() - start;
    const long peakKb = PeakKb() - baseKb;
    std::printf("%4zu MB trace: first screen %5llu ms, last line %5llu ms, peak memory +%6.1f MB = %.2f x the file\n",
                megabytes, static_cast<unsigned long long>(firstScreen), static_cast<unsigned long long>(lastLine),
                peakKb / 1024.0, peakKb * 1024.0 / static_cast<double>(fileBytes));
    printAims(megabytes, firstScreen, lastLine, peakKb * 1024.0 / static_cast<double>(fileBytes));
    viewer->Destroy();
    wxTheApp->ProcessIdle();
    wxEventLoopBase::SetActive(nullptr);
  }
  wxEntryCleanup();
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
