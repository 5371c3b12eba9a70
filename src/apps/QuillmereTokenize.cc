// The tokenize command-line program: options from the command line, input
// settings completed from the .env file inside the run.
//
// Exit status: 0 success or after help, 1 failed run (also when something
// escapes the run, such as running out of memory: it is printed, never an
// abort), 2 bad command line.
#include <cstdio>
#include <exception>

#include "tokenize/args.h"
#include "tokenize/run_tokenize.h"

int main(int argc, char** argv) {
  try {
    quillmere::tokenize::Args args;
    bool help_requested = false;
    if (!quillmere::tokenize::parse_args(argc, argv, args, help_requested)) {
      return help_requested ? 0 : 2;
    }
    return quillmere::tokenize::run_tokenize(args) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "unknown error\n");
    return 1;
  }
}
