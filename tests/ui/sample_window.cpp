// Filled in with the agreement-page suite.
