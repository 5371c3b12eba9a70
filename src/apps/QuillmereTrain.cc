// QuillmereTrain: trains a tokenizer from the command line.
// Settings come from the defaults, then the .env file, then the arguments.
// Exit status: 0 on success or after --help, 1 when training fails (also
// when something escapes the run, such as running out of memory: it is
// printed, never an abort), 2 for a bad command line.
#include <cstdio>
#include <string>

#include "common/env_file.h"
#include "common/guarded_main.h"
#include "common/release_memory.h"
#include "train/train_args.h"
#include "train/train_driver.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  keep_freed_memory_returnable();
  return run_guarded([&] {
    Config config;
    const std::string env_path = detect_env_path_arg(argc, argv, config.env_path);
    config.env_path = env_path;
    apply_env_overrides(config, read_env_file(env_path));
    std::string err;
    bool help = false;
    if (!parse_train_args(argc, argv, config, err, help)) {
      if (help) {
        print_train_usage();
        return 0;
      }
      std::fprintf(stderr, "%s\n", err.c_str());
      print_train_usage();
      return 2;
    }
    TrainReport report;
    if (run_train(config, report, err)) return 0;
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  });
}
