#include "pipe/pipe_server.h"

#include <cstdlib>
#include <cstring>

#include "base/path_resolve.h"
#include "os/clock.h"
#include "os/handle.h"
#include "pipe/record_format.h"

namespace {

constexpr char kDefaultLogFolder[] = "log\\vaun";
// When set and not empty, the folder that relative log folders lie under
// instead of the executable's: an installed host's folder is seldom one it
// may write to.
constexpr char kLogDirVariable[] = "VESPERLINK_LOG_DIR";
constexpr std::int32_t kHourlyFiles = 1;
constexpr std::int32_t kOpened = 1;

// Scratch sizes reserved by Create, so that ordinary records never grow them.
constexpr std::int32_t kLogScratch = 512;
constexpr std::int32_t kRateScratch = 512;
constexpr std::int32_t kEventScratch = 1024;
constexpr std::int32_t kDataScratch = 1024;
constexpr std::int32_t kMessageBuffer = 256;

}  // namespace

void CPipeServer::SetLogFolder(const char* folder) {
    const char* base = std::getenv(kLogDirVariable);
    if (base == nullptr || base[0] == '\0' || folder == nullptr || folder[0] == '\0' ||
        paths::KindOf(folder) != paths::kPathRelative) {
        m_logFile.SetFolder(folder);
        return;
    }
    CStringBuf anchored(base);
    if (!paths::IsSeparator(base[std::strlen(base) - 1])) anchored.Append("\\");
    anchored.Append(folder);
    // Without room for the joined text, the folder stays where it was asked.
    m_logFile.SetFolder(anchored.GetData() != nullptr ? anchored.GetData() : folder);
}

CPipeServer::CPipeServer() : m_callback(nullptr), m_user(0), m_firstFailure(os::ERROR_SUCCESS) {}

CPipeServer::~CPipeServer() = default;

CShmChannel& CPipeServer::ChannelOf(pipes::Row row) {
    switch (row) {
        case pipes::kData: return m_dataChannel;
        case pipes::kLog: return m_logChannel;
        case pipes::kEvent: return m_eventChannel;
        case pipes::kRate: return m_rateChannel;
        default: return m_commandChannel;
    }
}

std::int32_t CPipeServer::Create(const char* name, std::int32_t bits, std::int32_t global) {
    m_name.Assign(name);
    m_logScratch.Reserve(kLogScratch);
    m_rateScratch.Reserve(kRateScratch);
    m_eventScratch.Reserve(kEventScratch);
    m_dataScratch.Reserve(kDataScratch);
    SetLogFolder(kDefaultLogFolder);
    m_logFile.SetMode(kHourlyFiles);
    for (int row = 0; row < pipes::kRowCount; ++row) {
        if ((bits & pipes::kChannels[row].bit) != 0) OpenChannel(static_cast<pipes::Row>(row), name, global);
    }
    return 1;
}

void CPipeServer::OpenChannel(pipes::Row row, const char* name, std::int32_t global) {
    const pipes::Channel& channel = pipes::kChannels[row];
    const pipes::StartupTexts& texts = pipes::kStartupTexts[row];
    CStringBuf objectName(pipes::PrefixOf(row, global));
    objectName.Append(name);
    CShmChannel& opening = ChannelOf(row);
    const std::int32_t opened =
        opening.Open(objectName.GetData(), channel.capacity, channel.publisherAccess, shm::kOpenAlways);
    // Taken before the notice is written: that write goes through layer
    // calls of its own, and the code must say why this channel failed.
    const os::DWORD error = os::GetLastError();
    // An existing mapping keeps the size its creator gave it; the ring's
    // capacity stays what it is while the channel is open.
    m_ringBytes[row] = opening.IsOpen() ? opening.GetFreeSize() + opening.GetDataSize() : 0;

    PIPE_DATA_RECORD notice = {pipes::kNoticeType, opened >= kOpened ? texts.success : texts.failure};
    if (notice.dt != nullptr) AppendData(&notice);
    if (opened >= kOpened) return;
    // A failure that left no code still counts as one.
    if (m_firstFailure == os::ERROR_SUCCESS)
        m_firstFailure = error != os::ERROR_SUCCESS ? error : os::ERROR_INVALID_FUNCTION;

    CStringBuf message(kMessageBuffer);
    message.Format(texts.failureLog, static_cast<int>(error));
    AppendLog(message.GetData(), LOG_TO_FILE | LOG_TO_PIPE);
}

// The name is kept, so IsNamed still matches after this.
std::int32_t CPipeServer::Close() {
    m_eventChannel.Close();
    m_rateChannel.Close();
    m_logChannel.Close();
    m_commandChannel.Close();
    m_dataChannel.Close();
    m_logFile.Close();
    return 1;
}

std::int32_t CPipeServer::SetCallback(PIPE_CALLBACK callback, std::intptr_t user) {
    m_callback = callback;
    m_user = user;
    return 1;
}

std::int32_t CPipeServer::SetLogFilePath(const char* path, std::int32_t mode) {
    SetLogFolder(path);
    m_logFile.SetMode(mode);
    return 1;
}

std::int32_t CPipeServer::WriteRecord(CShmChannel& channel, const CStringBuf& scratch) {
    if (scratch.GetLength() <= 0) return 0;
    // The final 0 is the wait: a full ring returns at once instead of holding up the publisher.
    return channel.Write(scratch.GetData(), scratch.GetLength(), 0);
}

std::int32_t CPipeServer::AppendLog(const char* text, std::int32_t flags) {
    // The line the formatter makes of a null string, in channel and file.
    if (text == nullptr) text = "(null)";
    if ((flags & LOG_TO_FILE) != 0) m_logFile.Write(text);
    if ((flags & LOG_TO_PIPE) != 0 && text != nullptr && m_logChannel.IsOpen()) {
        os::SYSTEMTIME now;
        os::GetLocalTime(&now);
        if (pipes::ComposeLog(m_logScratch, now, text, m_ringBytes[pipes::kLog]))
            WriteRecord(m_logChannel, m_logScratch);
    }
    return 1;
}

std::int32_t CPipeServer::AppendRate(std::int32_t r, std::int32_t s) {
    if (!m_rateChannel.IsOpen()) return 0;
    if (!pipes::ComposeRate(m_rateScratch, r, s, m_ringBytes[pipes::kRate])) return 0;
    return WriteRecord(m_rateChannel, m_rateScratch);
}

std::int32_t CPipeServer::AppendEvent(const PIPE_EVENT_RECORD* record) {
    if (record == nullptr) return -1;
    if (m_eventChannel.IsOpen() && pipes::ComposeEvent(m_eventScratch, *record, m_ringBytes[pipes::kEvent]))
        WriteRecord(m_eventChannel, m_eventScratch);
    return 1;
}

std::int32_t CPipeServer::AppendData(const PIPE_DATA_RECORD* record) {
    if (record == nullptr) return -1;
    if (m_dataChannel.IsOpen() &&
        pipes::ComposeData(m_dataScratch, record->tp, record->dt, m_ringBytes[pipes::kData]))
        WriteRecord(m_dataChannel, m_dataScratch);
    return 1;
}

std::int32_t CPipeServer::IsNamed(const char* name) const {
    if (name == nullptr || m_name.GetLength() == 0) return 0;
    return m_name.Equals(name);
}
