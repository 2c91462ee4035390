// envprobe_launch: runs envprobe with exactly its environment contract
// (V1..V11, 1000 copies each of 1..9, A, B) and nothing else, optionally with
// one variable corrupted on purpose. envprobe's output and exit status are
// its own: the launcher replaces itself with it, so only the launcher's own
// failures (status 2) are reported here. Whether a file can run is the
// kernel's to say; the launcher never searches PATH or asks a shell.
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "out_of_memory.h"
#include "program_name.h"
#include "standard_streams.h"

namespace {

// The launcher's name in its version line, and in its messages when it was
// started without a name (they use the name it was started as).
constexpr char kLauncherName[] = "envprobe_launch";
// The launcher's own failures, apart from envprobe's 0 (passed) and 1 (failed).
constexpr int kLauncherFailure = 2;
// The length of every value the contract asks for.
constexpr size_t kRequiredLength = 1000;

// One variable of the contract.
struct ContractVariable {
  const char* name;  // V1..V11
  char character;    // the character its value repeats
};

// The contract, in envprobe's order.
constexpr ContractVariable kContract[] = {
    {"V1", '1'}, {"V2", '2'}, {"V3", '3'}, {"V4", '4'},  {"V5", '5'},  {"V6", '6'},
    {"V7", '7'}, {"V8", '8'}, {"V9", '9'}, {"V10", 'A'}, {"V11", 'B'},
};
constexpr int kContractSize = static_cast<int>(sizeof kContract / sizeof kContract[0]);

// The ways one variable can be corrupted on purpose.
enum class Corruption { kAbsent, kEmpty, kShort, kLong, kWrongLast, kNeighbour, kLower };

struct CorruptionMode {
  const char* word;  // as given after VAR: on the command line
  Corruption corruption;
};

constexpr CorruptionMode kCorruptionModes[] = {
    {"absent", Corruption::kAbsent},        {"empty", Corruption::kEmpty},
    {"short", Corruption::kShort},          {"long", Corruption::kLong},
    {"wrong-last", Corruption::kWrongLast}, {"neighbour", Corruption::kNeighbour},
    {"lower", Corruption::kLower},
};

// What the command line asked for.
struct LaunchRequest {
  const char* program = nullptr;  // --program; null: $ENVPROBE or the default
  int corrupted = -1;             // index in kContract of the variable to corrupt; -1: none
  Corruption corruption = Corruption::kAbsent;  // how, when `corrupted` is set
  char** arguments = nullptr;                   // what follows --, null-terminated; null: nothing
};

void usage() {
  fputs(
      "Usage: envprobe_launch [--program PATH] [--corrupt VAR:MODE] [-- ARG...]\n"
      "Runs envprobe in an environment holding only V1..V11, each 1000 copies of\n"
      "1..9, A, B; prints envprobe's report and exits with its status (0 or 1).\n"
      "\n"
      "  --program PATH     envprobe to run; default $ENVPROBE, else the envprobe\n"
      "                     beside this launcher\n"
      "  --corrupt VAR:MODE corrupt one variable VAR (V1..V11) on purpose; MODE is\n"
      "                       absent      VAR is not set\n"
      "                       empty       VAR is set to the empty text\n"
      "                       short       999 copies of VAR's character\n"
      "                       long        1001 copies of VAR's character\n"
      "                       wrong-last  1000 bytes, the last one the neighbour's character\n"
      "                       neighbour   1000 copies of the neighbour's character\n"
      "                                   (the previous variable's; V1's neighbour is V2)\n"
      "                       lower       1000 copies of the lower-case letter (V10, V11 only)\n"
      "  -h, --help         print this text and exit\n"
      "      --version      print the version and exit\n"
      "  -- ARG...          pass ARG... to envprobe (which ignores them)\n"
      "\n"
      "Exit status: envprobe's, or 2 when the launcher cannot run it as asked.\n",
      stdout);
}

// Reports a bad request on standard error and ends with the launcher's failure status.
[[noreturn]] void refuse(const std::string& problem) {
  fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program_name(), problem.c_str(), program_name());
  exit(kLauncherFailure);
}

// Reports a failure of the system that is not the request's fault, with its reason.
[[noreturn]] void fail(const std::string& what, int error) {
  fprintf(stderr, "%s: %s: %s\n", program_name(), what.c_str(), strerror(error));
  exit(kLauncherFailure);
}

// The status after printing help or the version: 0, or the launcher's
// failure when standard output could not take it (said on standard error).
int status_after_output() { return checked_exit_status(0) == 0 ? 0 : kLauncherFailure; }

int contract_index(std::string_view name) {
  for (int i = 0; i < kContractSize; ++i)
    if (name == kContract[i].name) return i;
  return -1;
}

const CorruptionMode* corruption_mode(std::string_view word) {
  for (const CorruptionMode& mode : kCorruptionModes)
    if (word == mode.word) return &mode;
  return nullptr;
}

// Checks a VAR:MODE request and records it in `request`.
void accept_corruption(std::string_view text, LaunchRequest& request) {
  if (request.corrupted >= 0) refuse("only one --corrupt may be given");
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    refuse("bad --corrupt '" + std::string(text) + "': expected VAR:MODE");
  std::string name(text.substr(0, colon));
  std::string word(text.substr(colon + 1));
  int index = contract_index(name);
  if (index < 0) refuse("unknown variable '" + name + "': expected one of V1..V11");
  const CorruptionMode* mode = corruption_mode(word);
  if (mode == nullptr) {
    std::string words;
    for (const CorruptionMode& known : kCorruptionModes) words += std::string(" ") + known.word;
    refuse("unknown corruption mode '" + word + "': expected one of:" + words);
  }
  if (mode->corruption == Corruption::kLower && !isupper(kContract[index].character))
    refuse(name + " holds a digit, which has no lower case; 'lower' applies to V10 and V11");
  request.corrupted = index;
  request.corruption = mode->corruption;
}

// Fills `request` from the command line; returns -1 to go on, else the
// status to end with (help or version printed).
int parse_command_line(int argc, char** argv, LaunchRequest& request) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--program") {
      if (value == nullptr) refuse("--program needs a path");
      request.program = value;
      ++i;
    } else if (arg.starts_with("--program=")) {
      request.program = argv[i] + strlen("--program=");
    } else if (arg == "--corrupt") {
      if (value == nullptr) refuse("--corrupt needs VAR:MODE");
      accept_corruption(value, request);
      ++i;
    } else if (arg.starts_with("--corrupt=")) {
      accept_corruption(arg.substr(strlen("--corrupt=")), request);
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return status_after_output();
    } else if (arg == "--version") {
      printf("%s (Tarvok) %s\n", kLauncherName, TARVOK_VERSION);
      return status_after_output();
    } else if (arg == "--") {
      request.arguments = argv + i + 1;
      break;
    } else {
      refuse("unknown argument '" + std::string(arg) + "'");
    }
  }
  return -1;
}

// The folder of the running launcher, symbolic links resolved, so that a
// link to the launcher still finds the envprobe beside the real file.
std::string own_folder() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length < 0) fail("cannot find the launcher's own folder: /proc/self/exe", errno);
  if (static_cast<size_t>(length) == sizeof path)
    fail("cannot find the launcher's own folder: /proc/self/exe", ENAMETOOLONG);
  std::string folder(path, static_cast<size_t>(length));
  return folder.substr(0, folder.rfind('/'));
}

// The envprobe to run when --program is not given: $ENVPROBE when set and
// not empty, else the one beside the launcher, where the build puts it and
// where it is installed.
std::string default_program() {
  const char* from_environment = getenv("ENVPROBE");
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return own_folder() + "/envprobe";
}

// The path to start: PATH as given, relative to the current folder when it
// does not start with a slash, and a name without a slash as ./NAME, so
// that it is never looked up in PATH. Never made absolute, which could make
// it longer than the kernel takes.
std::string path_to_start(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// The value the variable at INDEX gets: its contract value, or its
// corrupted one when `request` asks for that.
std::string value_of(int index, const LaunchRequest& request) {
  char character = kContract[index].character;
  if (index != request.corrupted) return std::string(kRequiredLength, character);
  // The previous variable's character; V1 has none, so it takes V2's.
  char neighbour = kContract[index > 0 ? index - 1 : 1].character;
  switch (request.corruption) {
    case Corruption::kAbsent:
    case Corruption::kEmpty: return "";
    case Corruption::kShort: return std::string(kRequiredLength - 1, character);
    case Corruption::kLong: return std::string(kRequiredLength + 1, character);
    case Corruption::kWrongLast: return std::string(kRequiredLength - 1, character) + neighbour;
    case Corruption::kNeighbour: return std::string(kRequiredLength, neighbour);
    case Corruption::kLower:
      return std::string(kRequiredLength, static_cast<char>(tolower(character)));
  }
  return "";
}

// NAME=value for every variable to be set, in the contract's order.
std::vector<std::string> contract_environment(const LaunchRequest& request) {
  std::vector<std::string> entries;
  for (int i = 0; i < kContractSize; ++i) {
    if (i == request.corrupted && request.corruption == Corruption::kAbsent) continue;
    entries.push_back(std::string(kContract[i].name) + "=" + value_of(i, request));
  }
  return entries;
}

// The null-terminated vector of pointers to STRINGS that execve takes.
std::vector<char*> as_exec_vector(const std::vector<std::string>& strings) {
  std::vector<char*> vector;
  for (const std::string& s : strings) vector.push_back(const_cast<char*>(s.c_str()));
  vector.push_back(nullptr);
  return vector;
}

// Replaces the launcher with the requested program, or ends with the
// kernel's reason for refusing to start it.
[[noreturn]] void launch(const LaunchRequest& request) {
  std::string requested = request.program != nullptr ? request.program : default_program();
  if (requested.empty()) refuse("empty program path");
  // The program sees the path it is started by as its name, then the
  // arguments after --.
  std::vector<std::string> arguments = {path_to_start(requested)};
  for (char** arg = request.arguments; arg != nullptr && *arg != nullptr; ++arg)
    arguments.push_back(*arg);
  std::vector<std::string> environment = contract_environment(request);
  std::vector<char*> argv = as_exec_vector(arguments);
  std::vector<char*> envp = as_exec_vector(environment);
  execve(argv[0], argv.data(), envp.data());
  fail("cannot run '" + requested + "'", errno);
}

}  // namespace

int main(int argc, char** argv) {
  name_program_if_unnamed(kLauncherName);
  guard_standard_streams();
  guard_out_of_memory(kLauncherFailure);
  try {
    LaunchRequest request;
    int status = parse_command_line(argc, argv, request);
    if (status >= 0) return status;
    launch(request);
  } catch (const std::bad_alloc&) {
    return out_of_memory_exit_status();
  }
}
