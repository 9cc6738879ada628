// The end-to-end flows of the chart page, its sections, forms, history, emergency view and print, run against the real
// back end in the test build (see flows.mjs for how flows are written and skipped).

export const FLOWS = [];
