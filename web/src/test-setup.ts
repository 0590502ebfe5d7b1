import { configure } from "@testing-library/dom";

// Waits for what a page is about to show end as soon as it shows; the bound only decides how long
// a page that never shows it may take to fail, so it is generous enough for a loaded machine.
configure({ asyncUtilTimeout: 30_000 });
