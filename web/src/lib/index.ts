// The page interface as the pages import it.
export * from "./wexlor";
export * from "./subscribe";
export * from "./framework";
