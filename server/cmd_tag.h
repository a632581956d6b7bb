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
  // with a command write any more, unless a newer write marked them.
  void finish() override;
  // Lets go of the marks the withdrawn write's busy offers left, unless a
  // newer write marked the tag or its device since.
  void withdrawn(const SODaSRequest* request) override;

 protected:
  ~CmdTag() override = default;

 private:
  void write(SODaSRequest* request);
  void read(SODaSRequest* request);
  // True while a write of this tag that its unit took waits for its result.
  bool awaitsResult();
  // Marks the tag and its device busy with the command of `request`.
  void mark(const SODaSRequest* request, const SOCmnString& command);
  // Clears the marks that `request` set, where no newer write set them since.
  void dropMarksOf(const SODaSRequest* request);

  std::atomic<int> m_cmdActive{0};
  // The write that set m_cmdActive; only compared, never followed.
  const SODaSRequest* m_marksOwner = nullptr;  // guarded by the marks' lock
};
