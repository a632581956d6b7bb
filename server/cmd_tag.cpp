#include "server/cmd_tag.h"

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

// Guards the marks of every command tag and device.
std::mutex gMarksLock;
// The write that marked each device busy; only compared, never followed.
std::map<SOCmnString, const SODaSRequest*> gDeviceMarksOwner;

// What a value or command stands for when its table has no entry.
constexpr const char* kBlank = " ";

using Choices = std::initializer_list<std::pair<std::string_view, const char*>>;

bool is(const SOCmnString& text, std::string_view other) { return text.equalsNoCase(other); }

// What `text` stands for among `choices` (whole texts, any case), or kBlank.
SOCmnString choose(const SOCmnString& text, Choices choices) {
  for (const auto& [key, meaning] : choices)
    if (is(text, key)) return meaning;
  return kBlank;
}

// The text's leading decimal number as strtol reads it (0 without one).
long leadingNumber(const SOCmnString& text) { return std::strtol(text.c_str(), nullptr, 10); }

bool inRange(long n, long first, long last) { return n >= first && n <= last; }

// The text after the last ';' (the whole text without one).
SOCmnString lastField(const SOCmnString& text) { return text.mid(static_cast<std::size_t>(text.reverseFind(';') + 1)); }

// True when the text can stand as one field of a command: a ';' would
// start another field, and a control character has no place in one.
bool isOneField(const SOCmnString& text) {
  for (char c : text.view()) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ';' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The command a value `v` written to the item `name` stands for.
SOCmnString commandFor(const SOCmnString& name, const SOCmnString& v) {
  const long n = leadingNumber(v);
  if (is(name, "TareStable")) return choose(v, {{"0", "C;TT"}, {"1", "TT;S;0"}, {"2", "T1;S;0"}, {"3", "T;S;0"}});
  if (is(name, "Tare")) return choose(v, {{"0", "C;TT"}, {"1", "TT;D"}, {"2", "T1;D"}, {"3", "T;D"}});
  if (is(name, "ZeroStable")) return choose(v, {{"1", "TZ;S;0"}});
  if (is(name, "Zero")) return choose(v, {{"0", "C;TZ"}, {"1", "TZ;D"}});
  if (is(name, "DefCal")) return is(v, "0") ? "C;BC" : "BC";
  if (is(name, "Cal")) return is(v, "0") ? SOCmnString("C;OBC") : inRange(n, 1, 11) ? "OBC;" + v : kBlank;
  if (is(name, "ConfirmCal")) return "OBC;11";
  if (is(name, "SetTare2")) return "TP;W;" + v;
  if (is(name, "ClearTare")) return choose(v, {{"1", "T;C"}, {"2", "TP;W;0.0"}});
  if (is(name, "ClearError")) return "CE";
  if (is(name, "SetAmbientConditions")) return inRange(n, 1, 4) ? "BS;W;M;" + v : kBlank;
  if (is(name, "KeyboardLock")) return choose(v, {{"0", "KB;F"}, {"1", "KB;L"}});
  if (is(name, "Restart")) return "SD;R";
  if (is(name, "WeightSetNo")) return "SV;W;G;" + v;
  if (is(name, "WeighingSeriesNo")) return "SV;W;S;" + v;
  if (is(name, "Open")) return "DS;O;" + v;
  if (is(name, "Close")) return "DS;C;" + v;
  if (is(name, "Ionizer")) return "DS;I;" + v;
  if (is(name, "Key")) return "DS;K;" + v;
  return kBlank;
}

// The value written to the item `name` that the command `c` stands for.
SOCmnString valueFor(const SOCmnString& name, const SOCmnString& c) {
  const SOCmnString last = lastField(c);
  const long n = leadingNumber(last);
  auto begins = [&c](std::string_view prefix) { return c.view().starts_with(prefix); };
  if (is(name, "TareStable"))
    return choose(c, {{"C;TT", "0"}, {"C;T1", "0"}, {"C;T", "0"}, {"TT;S;0", "1"}, {"T1;S;0", "2"}, {"T;S;0", "3"}});
  if (is(name, "Tare"))
    return choose(c, {{"C;TT", "0"}, {"C;T1", "0"}, {"C;T", "0"}, {"TT;D", "1"}, {"T1;D", "2"}, {"T;D", "3"}});
  if (is(name, "ZeroStable")) return choose(c, {{"C;TZ", "0"}, {"TZ;S;0", "1"}});
  if (is(name, "Zero")) return choose(c, {{"C;TZ", "0"}, {"TZ;D", "1"}});
  if (is(name, "DefCal")) return is(c, "C;BC") ? SOCmnString("0") : begins("BC") && inRange(n, 1, 11) ? last : kBlank;
  if (is(name, "Cal")) return is(c, "C;OBC") ? SOCmnString("0") : begins("OBC;") && inRange(n, 1, 11) ? last : kBlank;
  if (is(name, "ConfirmCal")) return "11";
  if (is(name, "SetTare2")) return begins("TP;W;") ? last : kBlank;
  if (is(name, "ClearTare")) return choose(c, {{"T;C", "1"}, {"TP;W;0.0", "2"}});
  if (is(name, "ClearError")) return choose(c, {{"CE", "1"}});
  if (is(name, "SetAmbientConditions")) return begins("BS;W;M;") && inRange(n, 1, 4) ? last : kBlank;
  if (is(name, "KeyboardLock")) return choose(c, {{"KB;F", "0"}, {"KB;L", "1"}});
  if (is(name, "Restart")) return choose(c, {{"SD;R", "1"}});
  if (is(name, "WeightSetNo")) return begins("SV;W;G;") ? last : kBlank;
  if (is(name, "WeighingSeriesNo")) return begins("SV;W;S;") ? last : kBlank;
  return kBlank;
}

}  // namespace

void CmdTag::writtenValueToCommand(SOCmnString& text) const { text = commandFor(getName(), text); }

WORD CmdTag::valueFromResponse(const SOCmnString& command, int, SOCmnString& value) {
  value = valueFor(getName(), command);
  return OPC_QUALITY_BAD;
}

void CmdTag::handleRequest(SODaSRequest* request) {
  if (!isConnected()) {
    reportDisconnected("ItemTag::handleRequest");
    // A write offered again after a busy answer set the flags; it is not sent now.
    if (request->isWrite()) dropMarksOf(request);
    // A write that sends nothing fails, so a client can tell it was lost.
    completeRequest(request, request->isWrite() ? E_FAIL : S_OK);
  } else if (request->isWrite()) {
    write(request);
  } else {
    read(request);
  }
}

void CmdTag::write(SODaSRequest* request) {
  SOCmnString text = writtenText(request);
  if (text.isEmpty()) {
    completeRequest(request, E_FAIL);
    TAG_TRACE(SOCMNTRACE_L_INF, TG_MSC, "ItemTag::handleRequest", "No command for current request");
    return;
  }
  if (!isOneField(text)) {
    completeRequest(request, E_FAIL);
    TAG_TRACE(SOCMNTRACE_L_WRN, TG_MSC, "CmdTag::handleRequest",
              "Value for %s refused: it holds ';' or a control character", getItemID().c_str());
    return;
  }
  // Until the result of the write taken before is handed out, its marks
  // stay and this one waits, as for a busy unit.
  if (awaitsResult()) return;
  writtenValueToCommand(text);
  mark(request, text);
  // Busy: the request stays in the queue, and both flags stay set, until the
  // next result of the unit offers it again.
  if (sendForRequest(request, "CmdTag::handleRequest") == E_FAIL) {
    dropMarksOf(request);
    completeRequest(request, E_FAIL);
  }
}

bool CmdTag::awaitsResult() {
  SOCmnSingleLock lock(m_tagLock);
  return m_request.isNotNull();
}

void CmdTag::mark(const SODaSRequest* request, const SOCmnString& command) {
  std::lock_guard lock(gMarksLock);
  m_command = command;
  m_marksOwner = request;
  m_cmdActive = 1;
  gDeviceMarksOwner[getDeviceName()] = request;
  setCmdActive(1);
}

void CmdTag::dropMarksOf(const SODaSRequest* request) {
  if (!request) return;
  std::lock_guard lock(gMarksLock);
  if (m_marksOwner == request) {
    m_marksOwner = nullptr;
    m_cmdActive = 0;
  }
  const SODaSRequest*& deviceOwner = gDeviceMarksOwner[getDeviceName()];
  if (deviceOwner == request) {
    deviceOwner = nullptr;
    setCmdActive(0);
  }
  TAG_TRACE(SOCMNTRACE_L_DEB, TG_MSC, "CmdTag::finish", "cmd active %s", isCmdActive() ? "TRUE" : "FALSE");
}

void CmdTag::read(SODaSRequest* request) {
  SOCmnString value;
  WORD quality = OPC_QUALITY_GOOD;
  if (m_cmdActive) quality = valueFromResponse(m_command, 0, value);
  notifyEvent(value);
  setQuality(quality);
  completeRequest(request, S_OK);
}

void CmdTag::finish() {
  const SODaSRequest* held = nullptr;
  {
    SOCmnSingleLock lock(m_tagLock);
    held = m_request.get();
  }
  dropMarksOf(held);
}

void CmdTag::withdrawn(const SODaSRequest* request) { dropMarksOf(request); }
