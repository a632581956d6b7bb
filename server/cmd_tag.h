#pragma once
// CmdTag: a command item ("Cmd." and "DraftShield.Cmd." items): a client
// writes a value and the tag sends the balance command it stands for (the
// tag's own name selects the table). While the command runs, the tag and
// its device are marked busy with a command write, so reads of the device's
// items complete at once with quality 0; when the reply comes, the write
// completes (with success when the command was done, with E_FAIL when the
// reply is empty or an error reply) and the item reads empty again.
#include <atomic>

#include "server/tag.h"

class CmdTag : public Tag {
 public:
  explicit CmdTag(const SOCmnString& deviceName) : Tag(deviceName, "", "string") {
    setAccessRights(OPC_READABLE | OPC_WRITEABLE);
  }

  // Not connected: quality 12, and a write fails with E_FAIL (nothing is
  // sent). A write sends its command; a write without a
  // value, or one holding ';' or a control character (which would add fields
  // or end the command), fails with E_FAIL. A read gives the value of the
  // running command with quality 0, else an empty text with quality 192.
  void handleRequest(SODaSRequest* request) override;
  // Replaces a written value by the command it stands for (" " when the
  // tag's table has none).
  void writtenValueToCommand(SOCmnString& text) const;
  // The written value that `command` stands for (" " when none); always
  // quality 0.
  WORD valueFromResponse(const SOCmnString& command, int libraryResult, SOCmnString& value) override;
  // The command's reply has come: neither the tag nor its device is busy
  // with a command write any more.
  void finish() override;

 protected:
  ~CmdTag() override = default;

 private:
  void write(SODaSRequest* request);
  void read(SODaSRequest* request);

  std::atomic<int> m_cmdActive{0};
};
