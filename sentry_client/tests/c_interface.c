/* Built as C99: the interface must stay usable from C. */
#include <sentry.h>

char* sentry_test_json_built_in_c (void);

/* Builds {"c":[true,-1,0.25,"x"]} through the C interface alone. Each new value's reference passes
   to its container, so one decref of the object frees everything, and only the malloc'd JSON
   remains for the caller to free with sentry_free. */
char* sentry_test_json_built_in_c (void)
{
    sentry_value_t list = sentry_value_new_list();
    sentry_value_append (list, sentry_value_new_bool (1));
    sentry_value_append (list, sentry_value_new_int32 (-1));
    sentry_value_append (list, sentry_value_new_double (0.25));
    sentry_value_append (list, sentry_value_new_string ("x"));

    sentry_value_t object = sentry_value_new_object();
    sentry_value_set_by_key (object, "c", list);

    char* json = sentry_value_to_json (object);
    sentry_value_decref (object);
    return json;
}
