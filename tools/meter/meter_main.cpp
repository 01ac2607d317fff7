// velnor-meter: meters WAV files offline with the filter's own engine and
// prints what the needles did. Argument parsing, files and printing only;
// every number comes from the engine core and the meter scale.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define VELNOR_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define VELNOR_ISATTY(fd) isatty(fd)
#endif

#include "level_plot.h"
#include "meter_file.h"
#include "meter_options.h"
#include "wav_file.h"

using namespace velnor_meter;

namespace {

// The CSV rows of one file, streamed to its output as they come.
class CsvSink : public EntrySink {
public:
    // The header waits in the buffer like a row, so it comes out first even when no entries
    // follow. The stream stays the caller's to close.
    explicit CsvSink(std::FILE* f) : m_f(f) { m_text = kCsvHeader; }
    void Buffer(double startSec, double, const std::vector<LevelSnapshotEntry>& entries) override {
        for (uint32_t j = 0; j < entries.size(); ++j) AppendCsvRow(m_text, EntryTime(startSec, j), entries[j]);
        // Rows are gathered to a little over 64 KiB before each write, which bounds the memory
        // however long the file is.
        if (m_text.size() > (1u << 16)) Flush();
    }
    // Must be called after the last entry, since no destructor writes what is still buffered. The
    // flush brings out errors that the C library had held back, and a failed write in an earlier
    // Flush still counts.
    bool Finish() {
        Flush();
        return m_ok && std::fflush(m_f) == 0;
    }

private:
    void Flush() {
        if (!m_text.empty() && std::fwrite(m_text.data(), 1, m_text.size(), m_f) != m_text.size()) m_ok = false;
        m_text.clear();
    }
    std::FILE* m_f;
    std::string m_text;
    bool m_ok = true;
};

// A bar on standard error while files are metered, only on a terminal, and
// only once the work has taken long enough to be worth watching.
class Progress {
public:
    explicit Progress(size_t files) : m_files(files), m_on(VELNOR_ISATTY(2) != 0) {}
    void Update(size_t slot, uint64_t done, uint64_t total);
    void FileDone();
    void Clear();
    // Takes no lock and sizes the slots that Update indexes, so it has to run before any worker
    // starts.
    void Reserve(size_t slots) { m_slots.resize(slots); }

private:
    struct Slot {
        uint64_t done = 0, total = 0;
    };
    // Expects m_mutex to be held by the caller, as Update does.
    void Draw();
    std::mutex m_mutex;
    std::vector<Slot> m_slots;
    size_t m_files;
    size_t m_filesDone = 0;
    bool m_on;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

void Progress::Update(size_t slot, uint64_t done, uint64_t total) {
    if (!m_on) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots[slot] = {done, total};
    Draw();
}

void Progress::FileDone() {
    if (!m_on) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_filesDone;
}

void Progress::Draw() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (now - m_start < milliseconds(300) || now - m_last < milliseconds(100)) return;
    m_last = now;
    double fraction = 0.0;
    // Finished files count as one each and running ones by their share: with 2 of 4 files done and
    // two more at 0.5 and 0.25, the result is 0.6875, shown as 68% with 27 marks. A slot whose
    // total is 0 adds nothing.
    for (const Slot& s : m_slots) fraction += s.total ? double(s.done) / double(s.total) : 0.0;
    fraction = (double(m_filesDone) + fraction) / double(m_files ? m_files : 1);
    if (fraction > 1.0) fraction = 1.0;
    const int width = 40;
    const int filled = int(fraction * width);
    std::fprintf(stderr, "\r[%s%s] %3d%%  %zu/%zu files", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(width - filled), '.').c_str(), int(fraction * 100.0), m_filesDone, m_files);
    std::fflush(stderr);
    m_shown = true;
}

void Progress::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The bar takes 56 columns plus the digits of its two counts, so 72 blanks cover counts of up
    // to eight digits each.
    if (m_shown) std::fprintf(stderr, "\r%*s\r", 72, "");
    m_shown = false;
}

// Null when the file cannot be opened. For "-" the caller gets stdout itself and must not close
// it.
std::FILE* OpenOutput(const std::string& path) {
    if (path == "-") return stdout;
#ifdef _WIN32
    // Binary mode keeps the line ends as written; text mode on Windows would turn each \n into
    // \r\n.
    return std::fopen(path.c_str(), "wb");
#else
    return std::fopen(path.c_str(), "w");
#endif
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first in the test so that it runs even after a short write, and its result
    // counts because buffered bytes may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// Meters one file with its outputs; the result carries what to print.
FileResult MeterOne(const MeterOptions& o, size_t index, Progress& progress, size_t slot) {
    const std::string& path = o.files[index];
    MeterFileOptions mo;
    mo.bufferFrames = o.bufferFrames;
    mo.parserBuffers = o.parserBuffers;
    mo.progress = [&](uint64_t done, uint64_t total) { progress.Update(slot, done, total); };

    std::FILE* csv = nullptr;
    const std::string csvPath = o.CsvPath(index);
    if (!csvPath.empty()) {
        csv = OpenOutput(csvPath);
        if (!csv) {
            FileResult r;
            r.exitCode = kExitOutput;
            r.error = "cannot write " + csvPath + ": " + std::strerror(errno);
            return r;
        }
    }
    // Without a CSV path the sink is built on stdout but is neither registered nor finished, so it
    // writes nothing.
    CsvSink csvSink(csv ? csv : stdout);
    if (csv) mo.sinks.push_back(&csvSink);
    // The plot needs the length before the first entry: a header-only look.
    std::unique_ptr<LevelPlot> plot;
    const std::string plotPath = o.PlotPath(index);
    if (!plotPath.empty()) {
        double seconds = 0.0;
        uint32_t channels = 0;
        // When the probe fails there is simply no plot; MeterFile opens the file again and reports
        // the reason.
        if (ProbeLength(path, &seconds, &channels)) {
            plot = std::make_unique<LevelPlot>(seconds, channels);
            mo.sinks.push_back(plot.get());
        }
    }
    FileResult r = MeterFile(path, mo);
    if (csv) {
        // Runs after a failed metering too, so the rows up to a read error are still written out.
        const bool ok = csvSink.Finish();
        if (csv != stdout && std::fclose(csv) != 0) r.exitCode = kExitOutput;
        if (!ok && r.exitCode == kExitOk) {
            r.exitCode = kExitOutput;
            r.error = "cannot write " + csvPath;
        }
    }
    // Unlike the CSV, the plot is written only for a file that metered to its end.
    if (plot && r.exitCode == kExitOk && !WriteBytes(plotPath, EncodePng(plot->Draw()))) {
        r.exitCode = kExitOutput;
        r.error = "cannot write " + plotPath;
    }
    return r;
}

// Files are metered by up to -j workers and reported in the order given.
int MeterAll(const MeterOptions& o) {
    const size_t n = o.files.size();
    // With several files the outputs go into folders, made when missing.
    for (const std::string* dir : {&o.csv, &o.plot}) {
        std::error_code ec;
        // A folder that already exists also returns false, but with no error set, so both are
        // tested. A single file's outputs are plain paths and need no folder here.
        if (n > 1 && !dir->empty() && !std::filesystem::create_directories(*dir, ec) && ec) {
            std::fprintf(stderr, "velnor-meter: cannot make the folder %s: %s\n", dir->c_str(), ec.message().c_str());
            return kExitOutput;
        }
    }
    const size_t workers = o.jobs < n ? o.jobs : n;
    std::vector<FileResult> results(n);
    std::vector<char> done(n, 0);
    std::mutex mutex;
    std::condition_variable cv;
    // Each fetch hands out an index once, so no two workers take the same file, and a free worker
    // moves on to the next one waiting.
    std::atomic<size_t> next{0};
    Progress progress(n);
    progress.Reserve(workers);
    auto work = [&](size_t slot) {
        for (size_t i = next++; i < n; i = next++) {
            FileResult r = MeterOne(o, i, progress, slot);
            // The slot is emptied before the file is counted as done; the other way round, a
            // drawing in between would count it twice.
            progress.Update(slot, 0, 0);
            progress.FileDone();
            std::lock_guard<std::mutex> lock(mutex);
            results[i] = std::move(r);
            done[i] = 1;
            cv.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
    // Slot 0 gets a thread of its own as well, which leaves this one free to print. With 4 jobs
    // and 3 files, the pool holds slots 1 and 2.
    std::thread first(work, 0);
    int status = kExitOk;
    for (size_t i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        // A file that finishes early waits here until all those before it are printed.
        cv.wait(lock, [&] { return done[i] != 0; });
        const FileResult r = results[i];
        // Results already taken are emptied, and the lock is dropped before printing so that
        // workers can store theirs meanwhile.
        results[i] = FileResult();
        lock.unlock();
        progress.Clear();
        if (r.exitCode != kExitOk) {
            std::fprintf(stderr, "velnor-meter: %s: %s\n", o.files[i].c_str(), r.error.c_str());
            if (o.json) std::fputs(ErrorJson(o.files[i], r.error, r.exitCode).c_str(), stdout);
            // First in the order given, not in time: codes 0, 4, 3 end in 4.
            if (status == kExitOk) status = r.exitCode;
        } else if (o.json) {
            std::fputs(SummaryJson(o.files[i], r.format, r.buffers, r.summary).c_str(), stdout);
        } else if (!o.CsvToStdout()) {
            std::fputs(SummaryText(o.files[i], r.format, r.buffers, r.summary).c_str(), stdout);
        }
        std::fflush(stdout);
    }
    // A thread still joinable when destroyed would end the process, and the workers use this
    // function's locals.
    first.join();
    for (std::thread& t : pool) t.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    MeterOptions o;
    std::string error;
    if (!ParseMeterOptions(argc, argv, &o, &error)) {
        std::fprintf(stderr, "velnor-meter: %s\n%s", error.c_str(), kMeterUsage);
        return kExitUsage;
    }
    if (o.help) {
        std::fputs(kMeterUsage, stdout);
        return kExitOk;
    }
    return MeterAll(o);
}
