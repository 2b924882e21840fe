// Saved-settings tests.
