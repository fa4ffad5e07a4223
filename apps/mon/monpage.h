// The live page's own files: the HTML document and its script, served by the monitor so that
// the page needs nothing from elsewhere.
#pragma once

extern const char MON_PAGE_HTML[];
extern const char MON_PAGE_JS[];
