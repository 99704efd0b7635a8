#include "emulator/host_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <libserialport.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "emulator/host_device_checks.h"

namespace tkw::emu {

namespace {

// Before a rate change, bytes still in the device's output buffer get this
// long to leave at the old rate. A device that holds them longer has
// stalled; the change goes ahead rather than stop the machine.
constexpr std::chrono::milliseconds kDrainLimit{100};
constexpr std::chrono::microseconds kDrainStep{200};
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kWriteChunk = 256;
constexpr int kDataBits = 8;
constexpr int kStopBits = 1;

struct SpeedName {
  std::uint32_t rate;
  speed_t speed;
};
// The termios speeds a UART divisor (115,200 / n) can land on.
constexpr std::array<SpeedName, 14> kSpeeds = {{
    {50, B50},
    {75, B75},
    {110, B110},
    {150, B150},
    {300, B300},
    {600, B600},
    {1'200, B1200},
    {2'400, B2400},
    {4'800, B4800},
    {9'600, B9600},
    {19'200, B19200},
    {38'400, B38400},
    {57'600, B57600},
    {115'200, B115200},
}};

std::string ErrnoText(int error) { return std::strerror(error); }

// Why an open failed, with the remedy where there is a usual one; `device`
// is the device's status when it is known.
std::string OpenFailure(int error, const struct stat* device = nullptr) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "no such device";
    case EBUSY:
      return "busy: another program has it open for itself";
    case EACCES:
    case EPERM:
      return device != nullptr ? PermissionProblem(*device) : "permission denied";
    default:
      return "cannot be opened: " + ErrnoText(error);
  }
}

std::string LibraryError() {
  char* message = sp_last_error_message();
  std::string text = message ? message : "unknown error";
  sp_free_error_message(message);
  return text;
}

}  // namespace

unsigned TermiosSpeedForRate(std::uint32_t rate) {
  for (const SpeedName& entry : kSpeeds) {
    if (entry.rate == rate) return entry.speed;
  }
  return 0;
}

std::uint32_t RateForTermiosSpeed(unsigned speed) {
  for (const SpeedName& entry : kSpeeds) {
    if (entry.speed == speed) return entry.rate;
  }
  return 0;
}

// ---- device ---------------------------------------------------------------------

std::unique_ptr<HostSerialDevice> HostSerialDevice::Open(const std::string& path,
                                                         std::uint32_t rate,
                                                         std::string* reason) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    *reason = errno == ENOENT ? "no such device" : OpenFailure(errno);
    return nullptr;
  }
  if (!S_ISCHR(status.st_mode)) {
    *reason = "not a serial device (not a character device)";
    return nullptr;
  }
  if (std::string problem = OwnTerminalProblem(status); !problem.empty()) {
    *reason = problem;
    return nullptr;
  }
  // libserialport looks ports up by their /dev name; a stable alias such as
  // /dev/serial/by-id/... is a link to one.
  char resolved[PATH_MAX];
  const std::string real = realpath(path.c_str(), resolved) ? resolved : path;

  sp_port* port = nullptr;
  int fd = -1;
  if (sp_get_port_by_name(real.c_str(), &port) == SP_OK) {
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
      const int error = sp_last_error_code();
      *reason = error != 0 ? OpenFailure(error, &status) : "cannot be opened: " + LibraryError();
      sp_free_port(port);
      return nullptr;
    }
    sp_get_port_handle(port, &fd);
  } else {
    port = nullptr;
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *reason = OpenFailure(errno, &status);
      return nullptr;
    }
    if (!isatty(fd)) {
      close(fd);
      *reason = "not a serial device (not a terminal)";
      return nullptr;
    }
    // libserialport gives its ports back as it found them; so does this path.
    SaveTerminalSettings(fd);
  }
  std::unique_ptr<HostSerialDevice> device(new HostSerialDevice(path, fd, port, 0));

  // Two programs on one line garble each other's bytes. Terminal programs
  // take an advisory lock on the device; so does this one.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *reason = errno == EWOULDBLOCK ? "busy: another program is using it"
                                   : "cannot be locked: " + ErrnoText(errno);
    return nullptr;
  }
  // And keeps out later openers that do not lock (ModemManager's probes
  // among them). Not on a pseudo-terminal: the far end holds it open
  // across runs, and the mark would outlive this process if it were killed.
  if (port != nullptr) ioctl(fd, TIOCEXCL);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  if (!device->Configure(rate, reason)) return nullptr;
  // Whatever arrived before this run (a modem's earlier chatter) is not
  // part of it.
  tcflush(fd, TCIOFLUSH);
  return device;
}

HostSerialDevice::~HostSerialDevice() { Close(); }

void HostSerialDevice::Close() {
  if (fd_ < 0) return;
  if (port_ != nullptr) {
    ioctl(fd_, TIOCNXCL);
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
  } else {
    RestoreTerminalSettings(fd_);
    close(fd_);
  }
  fd_ = -1;
}

bool HostSerialDevice::Configure(std::uint32_t rate, std::string* reason) {
  const std::string setting = std::to_string(rate) + " bit/s, 8N1";
  if (port_ != nullptr) {
    sp_port_config* config = nullptr;
    if (sp_new_config(&config) != SP_OK) {
      *reason = "cannot be set to " + setting + ": " + LibraryError();
      return false;
    }
    sp_set_config_baudrate(config, static_cast<int>(rate));
    sp_set_config_bits(config, kDataBits);
    sp_set_config_parity(config, SP_PARITY_NONE);
    sp_set_config_stopbits(config, kStopBits);
    sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
    const bool set = sp_set_config(port_, config) == SP_OK;
    sp_free_config(config);
    if (!set) {
      *reason = "cannot be set to " + setting + ": " + LibraryError();
      return false;
    }
  }
  // Raw as the downloader needs it, whoever set the rate: libserialport
  // leaves IXANY as it found it, and with it any byte would restart output
  // the far end's XOFF had stopped.
  struct termios mode {};
  if (tcgetattr(fd_, &mode) != 0) {
    *reason = "cannot be set to " + setting + ": " + ErrnoText(errno);
    return false;
  }
  cfmakeraw(&mode);
  mode.c_iflag &= ~(IXON | IXOFF | IXANY);
  // Without input checking a byte with a framing error (the far end at
  // another rate) comes through as received, as an 8250 hands it to the
  // program, rather than as a 0 or not at all.
  mode.c_iflag &= ~(INPCK | PARMRK);
  mode.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
  mode.c_cflag |= CLOCAL | CREAD | CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (port_ == nullptr) {
    const speed_t speed = TermiosSpeedForRate(rate);
    if (speed == 0) {
      *reason = "cannot be set to " + setting + ": not a rate it knows";
      return false;
    }
    cfsetispeed(&mode, speed);
    cfsetospeed(&mode, speed);
  }
  if (tcsetattr(fd_, TCSANOW, &mode) != 0) {
    *reason = "cannot be set to " + setting + ": " + ErrnoText(errno);
    return false;
  }
  rate_ = rate;
  return true;
}

void HostSerialDevice::WaitForOutputToLeave() {
  const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
  while (std::chrono::steady_clock::now() < limit) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    std::this_thread::sleep_for(kDrainStep);
  }
}

bool HostSerialDevice::SetRate(std::uint32_t rate, std::string* reason) {
  if (fd_ < 0) {
    *reason = "the device is closed";
    return false;
  }
  if (rate == rate_) return true;
  WaitForOutputToLeave();
  if (port_ != nullptr) {
    if (sp_set_baudrate(port_, static_cast<int>(rate)) != SP_OK) {
      *reason = LibraryError();
      return false;
    }
  } else {
    const speed_t speed = TermiosSpeedForRate(rate);
    struct termios mode {};
    if (speed == 0) {
      *reason = "not a rate it knows";
      return false;
    }
    if (tcgetattr(fd_, &mode) != 0 || cfsetispeed(&mode, speed) != 0 ||
        cfsetospeed(&mode, speed) != 0 || tcsetattr(fd_, TCSANOW, &mode) != 0) {
      *reason = ErrnoText(errno);
      return false;
    }
  }
  rate_ = rate;
  return true;
}

bool HostSerialDevice::Read(std::vector<std::uint8_t>* bytes, std::string* reason) {
  if (fd_ < 0) {
    *reason = "the device is closed";
    return false;
  }
  struct pollfd ready = {fd_, POLLIN, 0};
  const int found = poll(&ready, 1, 0);
  if (found < 0) {
    if (errno == EINTR) return true;
    *reason = ErrnoText(errno);
    return false;
  }
  if (found == 0) return true;
  if ((ready.revents & POLLNVAL) != 0) {
    *reason = "the device was closed";
    return false;
  }
  // A hang-up may come with the last bytes; the read takes them first, and
  // the read after it reports the end.
  if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  std::uint8_t chunk[kReadChunk];
  const ssize_t count = read(fd_, chunk, sizeof chunk);
  if (count > 0) {
    bytes->insert(bytes->end(), chunk, chunk + count);
    return true;
  }
  if (count == 0) {
    *reason = "it hung up";
    return false;
  }
  if (errno == EAGAIN || errno == EINTR) {
    if ((ready.revents & (POLLHUP | POLLERR)) == 0) return true;
    *reason = "it hung up";
    return false;
  }
  *reason = ErrnoText(errno);
  return false;
}

bool HostSerialDevice::Write(const std::uint8_t* data, std::size_t size,
                             std::size_t* written, std::string* reason) {
  *written = 0;
  if (fd_ < 0) {
    *reason = "the device is closed";
    return false;
  }
  const ssize_t count = write(fd_, data, size);
  if (count >= 0) {
    *written = static_cast<std::size_t>(count);
    return true;
  }
  if (errno == EAGAIN || errno == EINTR) return true;
  *reason = ErrnoText(errno);
  return false;
}

// ---- peer -----------------------------------------------------------------------

HostSerialPeer::HostSerialPeer(Clock& clock, SerialLine& line,
                               std::unique_ptr<HostSerialDevice> device)
    : clock_(clock), line_(line), device_(std::move(device)) {
  path_ = device_->path();
  device_rate_ = device_->rate();
  line_.Attach(this);
  UartRateChanged(line_.uart().rate());
  SchedulePoll();
}

HostSerialPeer::~HostSerialPeer() {
  clock_.Cancel(poll_event_);
  if (line_.peer() == this) line_.Attach(nullptr);
}

void HostSerialPeer::Receive(LineByte byte) {
  if (!device_) return;
  if (pending_output_.size() >= kPendingOutputLimit) return;
  pending_output_.push_back(byte.value);
  if (pending_output_.size() >= kWriteBatch) FlushPending();
}

void HostSerialPeer::UartRateChanged(std::uint32_t rate) {
  if (!device_) return;
  // Bytes the UART finished at the old rate leave at it: out of the
  // machine, and off the wire before the device switches. (A device's
  // output queue is also waited for, but a pseudo-terminal has none to
  // show, and an adapter's own buffer is not counted in it.)
  FlushPending();
  if (!device_) return;
  const auto now = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(std::min(wire_free_at_, now + kWireLead + std::chrono::nanoseconds(CharacterTimeAtRate(device_rate_))));
  std::string reason;
  if (device_->SetRate(rate, &reason)) {
    device_rate_ = rate;
  } else if (rate_problem_.empty()) {
    rate_problem_ = "cannot run at " + std::to_string(rate) + " bit/s (" + reason +
                    "); it stayed at " + std::to_string(device_rate_) + " bit/s";
  }
}

void HostSerialPeer::SchedulePoll() {
  poll_event_ = clock_.ScheduleAfter(kPollInterval, [this] { Poll(); });
}

void HostSerialPeer::Poll() {
  poll_event_ = 0;
  if (!device_) return;
  FlushPending();
  if (!device_) return;
  read_buffer_.clear();
  std::string reason;
  const bool alive = device_->Read(&read_buffer_, &reason);
  for (std::size_t i = 0; i < read_buffer_.size(); ++i) {
    const LineByte byte{read_buffer_[i], device_rate_};
    if (i == 0 && line_.PeerIdleAt() <= clock_.Now()) {
      // Its time on the wire is over: the device has it complete. Holding
      // it for another character time would only make the program late in
      // switching rates after an answer, which the far end does not wait
      // for.
      line_.ArriveNow(byte);
    } else {
      // The line paces the rest: each ends a character after the one
      // before it.
      line_.SendFromPeer(byte.value, byte.rate);
    }
  }
  bytes_from_device_ += read_buffer_.size();
  if (!alive) {
    Lose(reason);
    return;
  }
  SchedulePoll();
}

std::size_t HostSerialPeer::WaitForWire(std::size_t wanted) {
  const auto character = std::chrono::nanoseconds(CharacterTimeAtRate(device_rate_));
  // As many as kWireLead holds (one at least, at a slow rate), in one
  // write after one wait: a machine that lags the wall clock is held back
  // here at every write, so the waits must not be a byte at a time.
  const auto fit = static_cast<std::size_t>(kWireLead / character);
  const std::size_t count = std::clamp<std::size_t>(fit, 1, wanted);
  const auto span = static_cast<std::int64_t>(count) * character;
  const auto now = std::chrono::steady_clock::now();
  // Never longer than the bytes themselves take, whatever the wall clock
  // did since the last write.
  const auto ready = std::min(wire_free_at_ + span - kWireLead, now + span);
  if (ready > now) std::this_thread::sleep_until(ready);
  return count;
}

void HostSerialPeer::FlushPending() {
  while (device_ && !pending_output_.empty()) {
    std::uint8_t chunk[kWriteChunk];
    const std::size_t size =
        WaitForWire(std::min(pending_output_.size(), sizeof chunk));
    std::copy_n(pending_output_.begin(), size, chunk);
    std::size_t written = 0;
    std::string reason;
    if (!device_->Write(chunk, size, &written, &reason)) {
      Lose(reason);
      return;
    }
    pending_output_.erase(pending_output_.begin(),
                          pending_output_.begin() + static_cast<std::ptrdiff_t>(written));
    bytes_to_device_ += written;
    const auto now = std::chrono::steady_clock::now();
    wire_free_at_ = std::max(wire_free_at_, now) +
                    std::chrono::nanoseconds(CharacterTimeAtRate(device_rate_) * written);
    if (written < size) return;  // full; the next poll tries again
  }
}

void HostSerialPeer::Lose(const std::string& reason) {
  gone_reason_ = reason;
  clock_.Cancel(poll_event_);
  poll_event_ = 0;
  pending_output_.clear();
  device_.reset();
}

// ---- finding ports ------------------------------------------------------------------

std::string DescribeHostSerialPorts() {
  // Stable names, for a port whose ttyUSB number changes with the order
  // adapters are plugged in.
  std::map<std::string, std::vector<std::string>> aliases;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/dev/serial/by-id", error)) {
    char resolved[PATH_MAX];
    if (realpath(entry.path().c_str(), resolved)) {
      aliases[resolved].push_back(entry.path().string());
    }
  }

  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    return "tkw: the serial ports cannot be listed: " + LibraryError() + "\n";
  }
  std::vector<sp_port*> sorted;
  for (sp_port** port = ports; *port != nullptr; ++port) sorted.push_back(*port);
  std::sort(sorted.begin(), sorted.end(), [](sp_port* a, sp_port* b) {
    return std::strcmp(sp_get_port_name(a), sp_get_port_name(b)) < 0;
  });

  std::string text;
  for (sp_port* port : sorted) {
    const char* name = sp_get_port_name(port);
    const char* description = sp_get_port_description(port);
    text += name;
    if (description && *description) text += std::string("  ") + description;
    text += "\n";
    switch (sp_get_port_transport(port)) {
      case SP_TRANSPORT_USB: {
        char line[128];
        int vendor = 0, product = 0, bus = 0, address = 0;
        text += "    USB";
        if (sp_get_port_usb_vid_pid(port, &vendor, &product) == SP_OK) {
          std::snprintf(line, sizeof line, " vendor %04x product %04x", vendor, product);
          text += line;
        }
        if (sp_get_port_usb_bus_address(port, &bus, &address) == SP_OK) {
          std::snprintf(line, sizeof line, ", bus %d address %d", bus, address);
          text += line;
        }
        text += "\n";
        const char* maker = sp_get_port_usb_manufacturer(port);
        const char* model = sp_get_port_usb_product(port);
        const char* serial = sp_get_port_usb_serial(port);
        if (maker && *maker) text += std::string("    manufacturer ") + maker + "\n";
        if (model && *model) text += std::string("    product ") + model + "\n";
        if (serial && *serial) text += std::string("    serial number ") + serial + "\n";
        break;
      }
      case SP_TRANSPORT_BLUETOOTH: {
        const char* address = sp_get_port_bluetooth_address(port);
        text += std::string("    Bluetooth") + (address ? std::string(" ") + address : "") + "\n";
        break;
      }
      case SP_TRANSPORT_NATIVE:
        text += "    built-in port (it may have no hardware behind it)\n";
        break;
    }
    auto found = aliases.find(name);
    if (found != aliases.end()) {
      for (const std::string& alias : found->second) text += "    also " + alias + "\n";
    }
  }
  sp_free_port_list(ports);
  if (text.empty()) {
    text = "tkw: no serial ports found\n";
  }
  return text;
}

bool ModemManagerRunning(const std::string& proc_root) {
  static constexpr char kProcessName[] = "ModemManager";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(),
                                    [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kProcessName) return true;
  }
  return false;
}

std::string ModemManagerWarning(const std::string& device_path) {
  return "tkw: warning: ModemManager is running and may send " + device_path +
         " commands of its own, which spoil a download; stop it for the run with "
         "\"sudo systemctl stop ModemManager\", or have it ignore the adapter with a "
         "udev rule setting ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
}

}  // namespace tkw::emu
