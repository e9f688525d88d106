#pragma once
// The owner-only cases of the Windows driver; each returns its failed checks.

// Files: created owner-only, an existing one restricted, a secret written.
int owner_only_files();
// The tls folder: owner-only, and passed on to what is created in it.
int owner_only_folder();
