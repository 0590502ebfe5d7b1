#pragma once
// The optional `.env` file: KEY=VALUE lines in the working directory or one of its parents.

#include <filesystem>
#include <string>

#include "framework/process.hpp"
#include "framework/result.hpp"

namespace wexlor::lib {

// Looks for ".env" in start and then each parent up to the root; loads the first one found.
// A file that belongs to another user (other than root) or that group or others may write is
// passed over with a warn record naming it, and the walk goes on above it.
// Each variable is set unless the environment already has it. Answers the loaded file's path, or
// the reader's error text ("path not found" when there is no file). A malformed file sets nothing.
framework::Result<std::filesystem::path> load_dotenv(framework::Process& process, const std::filesystem::path& start);

// The path between double quotes, with backslashes and double quotes inside escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace wexlor::lib
