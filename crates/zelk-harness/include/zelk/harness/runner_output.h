// Where the standard output and error of the runners that scenarios start go,
// as the harness's options decide, and the way back for captured bytes.
//
// By default a runner inherits the suite's stdout and stderr. With
// `--format json` or `--format junit` the report owns stdout, so a runner's
// stdout is the suite's stderr instead (stdout_to_stderr). With
// `--capture-runner-output` the code that starts a runner connects its two
// streams to pipes and hands every byte it reads to runner_wrote(), which
// passes it on at once to the suite's own stream (stdout or stderr, stdout
// going to stderr as above) and keeps the last 1 MiB of each stream with the
// calling thread's scenario, for the reports.
//
// Outside a harness run (unit tests of code that starts children) nothing is
// captured or moved, and runner_wrote() writes to the process's stdout and
// stderr.
#pragma once

#include <string_view>

namespace zelk_harness {

enum class RunnerStream { Stdout, Stderr };

struct RunnerOutputPlan {
  bool capture = false;           // through pipes, passed to runner_wrote()
  bool stdout_to_stderr = false;  // the runner's stdout belongs on the suite's stderr
};

// The plan of the run in progress. Thread-safe.
RunnerOutputPlan runner_output_plan();

// Bytes a runner of the calling thread's scenario wrote on `stream`, in the
// order it wrote them. Thread-safe; each call's bytes are written to the
// suite's stream in one piece and flushed.
void runner_wrote(RunnerStream stream, std::string_view bytes);

}  // namespace zelk_harness
