// The end-to-end flows of the audit log, settings, staff administration, backups and updates, run against the real
// back end in the test build (see flows.mjs for how flows are written and skipped).

export const FLOWS = [];
