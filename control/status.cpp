#include "control/status.h"

#include "console/console.h"
#include "control/settings.h"
#include "control/status_messages.h"

StatusCode CurrentStatus = kStatusGoOn;

void PrintStatus(StatusCode code) {
  const StatusMessage* message = StatusMessageOf(code);
  const MessageKind kind = message != nullptr ? message->Kind : kMessageDefault;
  switch (kind) {
    case kMessageLine:
      ConsolePutLine(message->Text);
      if (code == kStatusAbortedByUser) (void)ShowUsage();
      break;
    case kMessageFormat:
      ConsolePrintf(message->Text, static_cast<int>(code));
      break;
    case kMessageDefault:
      ConsolePutLine(kDefaultMessage);
      break;
  }
}
