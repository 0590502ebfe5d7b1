// Turns a tool's name as the orchestration service reports it ("createTask") into progress
// text ("Creating task").
const VERBS: ReadonlyArray<readonly [string, string]> = [
  ["create", "Creating "],
  ["update", "Updating "],
  ["send", "Sending "],
  ["add", "Adding "],
  ["delete", "Deleting "],
  ["remove", "Removing "],
  ["fetch", "Fetching "],
  ["get", "Getting "],
  ["set", "Setting "],
  ["invite", "Inviting "],
  ["assign", "Assigning "],
  ["schedule", "Scheduling "],
  ["generate", "Generating "],
  ["move", "Moving "],
  ["append", "Appending "],
];

export function formatToolName(text: string | null | undefined): string {
  if (!text) return "";
  // Only capitals split words: underscores, digits and punctuation stay as they are.
  const words = text
    .replace(/[A-Z]/g, (capital) => ` ${capital}`)
    .toLowerCase()
    .trim();
  for (const [verb, replacement] of VERBS) {
    if (words.startsWith(`${verb} `)) return replacement + words.slice(verb.length + 1);
  }
  return words.charAt(0).toUpperCase() + words.slice(1);
}
