// Test driver: runs the engine entry with a recording host and prints every
// host callback as one line on standard output, so that integration tests can
// follow a run and stop it like a user would.
//
//   qfdl_fetch URL FILE [options] [-- extra engine arguments]
//     --stop-when-finished N   answer "stop" N status reports after finish (default 0)
//     --stop-at-fraction F     answer "stop" once fractionDone >= F before finish
//     --stop-file PATH         answer "stop" once PATH exists
//     --max-seconds T          answer "stop" after T seconds whatever happens (default 120)

#include "engine/common/value.h"
#include "entry/C_debug.h"
#include "entry/download.h"
#include "entry/option_text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

using qfdl::Dict;
using qfdl::Value;

// Keeps a missing key ("absent") apart from a value of another type ("other"). Reals have six
// decimals whatever their size, so 0.5 prints as 0.500000 and the output has one fixed form to
// parse.
std::string number_text(const Value* v) {
    if (v == nullptr) return "absent";
    if (v->is_int()) return std::to_string(v->as_int());
    if (v->is_real()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", v->as_real());
        return text;
    }
    return "other";
}

// Prints the callbacks and decides when the run ends. The public fields are the stop rules, filled
// in by main before the engine starts.
class RecordingHost final : public qfdl::C_debug {
public:
    int stop_when_finished = 0;
    // Above 1.0, the fraction of a complete download, so this rule stays off unless the option
    // sets it.
    double stop_at_fraction = 2.0;
    double max_seconds = 120.0;
    std::string stop_file;

    // Engine output is dropped to keep standard output to the event lines.
    void output(const std::string&) override {}
    void active(std::int64_t size) override { line("active " + std::to_string(size)); }
    void finish() override { line("finish"); }
    void error(const std::string& text) override { line("error " + text); }

    // Returns true to ask the engine to stop. The rules are evaluated only here, so a condition
    // that comes true between two reports takes effect at the next one. A done of zero is taken as
    // "not finished yet", and any other value as "finished".
    bool display(std::int64_t done, const Dict& statistics) override {
        const Value* activity = statistics.count("activity") ? &statistics.at("activity") : nullptr;
        const Value* fraction = statistics.count("fractionDone") ? &statistics.at("fractionDone") : nullptr;
        const Value* down = statistics.count("downRate") ? &statistics.at("downRate") : nullptr;
        const Value* up = statistics.count("upRate") ? &statistics.at("upRate") : nullptr;
        const Value* peers = statistics.count("numPeers") ? &statistics.at("numPeers") : nullptr;
        const Value* down_total = statistics.count("downTotal") ? &statistics.at("downTotal") : nullptr;
        const Value* seeds = statistics.count("numSeeds") ? &statistics.at("numSeeds") : nullptr;
        // Missing statistics are still printed as "absent", which keeps the fields in place.
        // webSeedDownTotal is the exception: without the key, the whole field is left out.
        line("display done=" + std::to_string(done) +
             " activity=" + (activity && activity->is_string() ? activity->as_string() : std::string("absent")) +
             " fractionDone=" + number_text(fraction) + " downRate=" + number_text(down) +
             " upRate=" + number_text(up) + " seeds=" + number_text(seeds) + " peers=" + number_text(peers) +
             " downTotal=" + number_text(down_total) +
             (statistics.count("webSeedDownTotal")
                  ? " webSeedDownTotal=" + number_text(&statistics.at("webSeedDownTotal"))
                  : std::string()));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        bool stop = elapsed > max_seconds;
        // The count is compared before it is raised. With N = 0 the first report after the finish
        // stops the run; with N = 2 the first two compare 0 and 1 and go on, and the third
        // compares 2 and stops.
        if (done != 0) stop = stop || finished_reports_++ >= stop_when_finished;
        if (done == 0 && fraction != nullptr && fraction->as_number() >= stop_at_fraction) stop = true;
        if (!stop_file.empty()) {
            // Opening for reading serves as the existence test, and the content is not looked at.
            // A file that cannot be opened counts as not there yet.
            if (std::FILE* f = std::fopen(stop_file.c_str(), "rb")) {
                std::fclose(f);
                stop = true;
            }
        }
        // Printed before the answer is returned, so the line precedes whatever the engine reports
        // while stopping.
        if (stop) line("stop");
        return stop;
    }

private:
    static void line(const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        // Standard output is usually fully buffered when it is a pipe, so without the flush a test
        // following the run would see the lines late.
        std::fflush(stdout);
    }

    // Starts with the construction of the host, so max_seconds also covers argument parsing and
    // the engine's start-up.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    int finished_reports_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s URL FILE [--stop-when-finished N] [--stop-at-fraction F] "
                     "[--stop-file PATH] [--max-seconds T] [-- engine arguments]\n",
                     argv[0]);
        return 2;
    }
    RecordingHost host;
    std::vector<std::string> extra;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // Tested before the check for a value, because "--" takes none. Everything behind it goes
        // to the engine unread, and a final "--" simply leaves the list empty.
        if (arg == "--") {
            extra.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", arg.c_str());
            return 2;
        }
        // Steps over the value as well, so the loop sees option names only.
        const char* value = argv[++i];
        if (arg == "--stop-when-finished") {
            host.stop_when_finished = std::atoi(value);
        } else if (arg == "--stop-at-fraction") {
            host.stop_at_fraction = std::atof(value);
        } else if (arg == "--stop-file") {
            host.stop_file = value;
        } else if (arg == "--max-seconds") {
            host.max_seconds = std::atof(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    // Has to come before download, whose callbacks reach the host through this registry.
    qfdl::C_debugRegistry::register_callbacks(host);
    try {
        // Without extra arguments the engine gets an empty text, not an encoded empty list.
        qfdl::download(argv[1], argv[2], extra.empty() ? std::string() : qfdl::encode_args(extra));
    } catch (const std::exception& e) {
        // Printed to standard output like the events, so a test reads the outcome from the same
        // stream. The exit code is 1 here, 2 for bad usage and 0 after a normal return.
        std::printf("failure %s\n", e.what());
        return 1;
    }
    qfdl::C_debugRegistry::withdraw();
    std::printf("returned\n");
    return 0;
}
