// The tokenize command-line program: options from the command line, input
// settings completed from the .env file inside the run.
//
// Exit status: 0 success or after help, 1 failed run (also when something
// escapes the run, such as running out of memory: it is printed, never an
// abort), 2 bad command line.
#include <cstdio>
#include <string>

#include "common/guarded_main.h"
#include "common/release_memory.h"
#include "tokenize/args.h"
#include "tokenize/run_tokenize.h"

int main(int argc, char** argv) {
  quillmere::keep_freed_memory_returnable();
  return quillmere::run_guarded([&] {
    quillmere::tokenize::Args args;
    bool help_requested = false;
    if (!quillmere::tokenize::parse_args(argc, argv, args, help_requested)) {
      return help_requested ? 0 : 2;
    }
    quillmere::tokenize::TokenizeReport report;
    std::string err;
    if (quillmere::tokenize::run_tokenize(args, report, err)) return 0;
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  });
}
