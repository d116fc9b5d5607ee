// PPD access of the print library: a parsed PostScript Printer Description
// with its attributes, user-interface options and their choices, the
// job-control strings and the filters the printer needs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PPD_MAX_NAME = 41,
  PPD_MAX_TEXT = 81,
};

typedef enum ppd_ui_e { PPD_UI_BOOLEAN, PPD_UI_PICKONE, PPD_UI_PICKMANY } ppd_ui_t;

typedef struct ppd_option_s ppd_option_t;

typedef struct ppd_choice_s {
  char choice[PPD_MAX_NAME];  // choice keyword
  char text[PPD_MAX_TEXT];    // its translation string
  char *code;                 // invocation code, or NULL
  ppd_option_t *option;       // the option it belongs to
} ppd_choice_t;

struct ppd_option_s {
  char keyword[PPD_MAX_NAME];    // option keyword without the '*'
  char defchoice[PPD_MAX_NAME];  // value of its Default keyword
  char text[PPD_MAX_TEXT];
  ppd_ui_t ui;
  int num_choices;
  ppd_choice_t *choices;
};

// Any main keyword line: "*name spec/text: value". value is NULL when the
// line has none; quoted values are kept as written, except the job-control
// strings whose <hex> parts are decoded.
typedef struct ppd_attr_s {
  char name[PPD_MAX_NAME];
  char spec[PPD_MAX_NAME];
  char text[PPD_MAX_TEXT];
  char *value;
} ppd_attr_t;

typedef struct ppd_file_s {
  int language_level;  // *LanguageLevel, 1 when missing
  char *jcl_begin;     // *JCLBegin, decoded, or NULL
  char *jcl_ps;        // *JCLToPSInterpreter, decoded, or NULL
  char *jcl_end;       // *JCLEnd, decoded, or NULL
  int num_filters;     // *lumoFilter / *lumoFilter2 lines
  char **filters;
  int num_options;
  ppd_option_t *options;
  int num_attrs;
  ppd_attr_t **attrs;
  int cur_option;  // iteration state of ppdFirstOption/ppdNextOption
} ppd_file_t;

// Parses the PPD at path (gzip-compressed files too). NULL when it cannot be
// opened or is not a PPD (errno set).
ppd_file_t *ppdOpenFile(const char *path);
void ppdClose(ppd_file_t *ppd);

// The options in file order.
ppd_option_t *ppdFirstOption(ppd_file_t *ppd);
ppd_option_t *ppdNextOption(ppd_file_t *ppd);
ppd_option_t *ppdFindOption(ppd_file_t *ppd, const char *keyword);

// The first attribute with this name (without '*', compared ignoring case)
// and, unless spec is NULL, this option keyword.
ppd_attr_t *ppdFindAttr(ppd_file_t *ppd, const char *name, const char *spec);

// The option's choice with this keyword (compared ignoring case).
ppd_choice_t *ppdFindChoice(ppd_option_t *option, const char *choice);

#ifdef __cplusplus
}
#endif
