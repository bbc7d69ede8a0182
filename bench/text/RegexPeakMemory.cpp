// Peak resident memory of one run of the lesson pattern over a large reply in which it
// finds nothing: what a hostile or broken service reply costs a worker beyond the reply
// itself. Usage: bench_regex_memory [MiB] (50 by default).
#include "course/CourseProtocol.h"
#include "text/Codepage.h"
#include "text/RegexObject.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The "VmHWM" (peak resident set) line of /proc/self/status, in KiB; -1 when unreadable.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    const long mebibytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 50;
    if (mebibytes <= 0 || mebibytes > 1024) {
        std::fprintf(stderr, "usage: %s [MiB, 1-1024]\n", argv[0]);
        return 2;
    }
    const std::size_t size = static_cast<std::size_t>(mebibytes) << 20;

    // Lesson-like records, half ASCII and half two-byte characters, without the word the
    // pattern starts with, so the run fails at every position.
    const std::string record = "s9.id=1234567;s9.learnedIndex=null;s9.lessonName=\"" +
                               utf8ToCp936("第十二课：数据结构与算法入门讲解") +
                               "\";s9.liveContent=null;\r\n";
    std::string subject;
    subject.reserve(size);
    while (subject.size() + record.size() <= size)
        subject += record;
    subject.append(size - subject.size(), ' ');

    RegexObject regex;
    const long before = peakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    regex.execute(lessonPattern, subject);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long after = peakResidentKiB();

    std::printf("subject %zu bytes, %d matches, %.0f ms\n", subject.size(), regex.matchCount(),
                std::chrono::duration<double, std::milli>(elapsed).count());
    std::printf("peak resident before the run %ld KiB, after %ld KiB: %.1f MiB for the run "
                "(%.2f bytes per subject byte)\n",
                before, after, (after - before) / 1024.0,
                (after - before) * 1024.0 / static_cast<double>(subject.size()));
    return regex.matchCount() == 0 ? 0 : 1;
}
