// A small installed program for the update tests: it runs the real updater and the linux
// installation on its own install prefix, the way the application does, and writes what happens
// to a log file (the restarted process has no terminal of the test's).
//
//   update-probe <endpoint> <public key file> <download dir> <log file>
//                [lose-program | kill-at-step=N | fail-at-step=N | list-steps]
//   update-probe recover <log file> [kill-at-step=N]
//
// It starts as the application does, by putting right what an install cut short left behind.
// With lose-program it removes its own program file before it restarts, so the restart fails.
// With kill-at-step=N it kills itself (SIGKILL) just before the installation's Nth change of the
// prefix, as a crash or a power cut would stop it there. With fail-at-step=N, when the Nth change
// moves a file in, it takes that file out of the unpacked package first, so the move fails as a
// full disk or a vanished file would make it fail. With list-steps it writes each change to the
// log as "step N: <change>". recover only starts and ends.
// Exit status: 0 up to date (or recovered), 3 the update failed, 4 the restart failed (1 when it
// failed only after the exit began).

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "backend.hpp"
#include "framework/http.hpp"
#include "framework/linux_installation.hpp"
#include "framework/updater.hpp"

#ifndef WEXLOR_PROBE_VERSION
#error "WEXLOR_PROBE_VERSION names the version this probe was built as"
#endif

namespace {

// The step count of <lead>N, or 0.
long step_of(const std::string& argument, std::string_view lead) {
  if (!argument.starts_with(lead)) return 0;
  return std::stol(argument.substr(lead.size()));
}

// Takes the file a "move in <file>" step moves out of every staging folder's unpacked package.
void take_out_of_package(std::string_view step) {
  constexpr std::string_view kMoveIn = "move in ";
  if (!step.starts_with(kMoveIn)) return;
  const auto prefix = framework::program_path_at_start().parent_path().parent_path();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(prefix, error)) {
    if (entry.path().filename().string().starts_with(".update-probe.update-")) {
      std::filesystem::remove(entry.path() / "package" / step.substr(kMoveIn.size()), error);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool recover_only = argc >= 3 && std::string(argv[1]) == "recover";
  if (recover_only ? (argc != 3 && argc != 4) : (argc != 5 && argc != 6)) return 2;
  const std::string last = argc > (recover_only ? 3 : 5) ? argv[argc - 1] : "";
  const bool lose_program = last == "lose-program";
  const long kill_at = step_of(last, "kill-at-step=");
  const long fail_at = step_of(last, "fail-at-step=");
  std::ofstream log(recover_only ? argv[2] : argv[4], std::ios::app);
  auto say = [&log](const std::string& line) { log << line << std::endl; };
  say(std::string("running ") + WEXLOR_PROBE_VERSION + " pid " + std::to_string(::getpid()));

  framework::LinuxInstallationOptions installation_options;
  long steps = 0;
  if (kill_at > 0) {
    installation_options.before_step = [&](std::string_view step) {
      if (++steps < kill_at) return;
      say("killed at step " + std::to_string(steps) + ": " + std::string(step));
      ::kill(::getpid(), SIGKILL);
    };
  } else if (fail_at > 0) {
    installation_options.before_step = [&](std::string_view step) {
      if (++steps == fail_at) take_out_of_package(step);
    };
  } else if (last == "list-steps") {
    installation_options.before_step = [&](std::string_view step) {
      say("step " + std::to_string(++steps) + ": " + std::string(step));
    };
  }
  auto installation = framework::make_linux_installation(std::move(installation_options));
  const auto recovered = installation->remove_leftovers();
  if (recover_only) {
    say("recovered " + std::to_string(recovered));
    return 0;
  }

  std::ifstream key_file(argv[2]);
  std::stringstream key;
  key << key_file.rdbuf();

  framework::UpdaterOptions options;
  options.settings.endpoints = {argv[1]};
  options.settings.public_key = key.str();
  options.current_version = WEXLOR_PROBE_VERSION;
  options.download_dir = argv[3];
  options.allow_insecure_loopback = true;
  framework::Runtime runtime(framework::Runtime::Options{});
  framework::Updater updater(options, framework::HttpClient::create_default(), *installation, runtime);

  auto found = runtime.block_on(updater.check());
  if (!found) {
    say("failed: " + found.error_text());
    return 3;
  }
  if (!*found) {
    say("latest");
    return 0;
  }
  auto installed = runtime.block_on(updater.download_and_install(**found, nullptr));
  if (!installed) {
    say("failed: " + installed.error_text());
    return 3;
  }
  if (lose_program) std::filesystem::remove(framework::program_path_at_start());
  // Through the backend's process, as the application's restart goes: the relaunch is asked for
  // (and refused at once when the program cannot be started), then the exit starts it in place.
  auto process = framework::linux_backend::make_linux_process();
  if (auto relaunch = process->relaunch(); !relaunch) {
    say("restart failed: " + relaunch.error_text());
    return 4;
  }
  say("restarting");
  log.close();
  process->exit(0);
  return 5;  // exit() does not return
}
