/* The services a build of brelt adds to the framework's own (the build writes the list). */
#ifndef TCF_BRELT_SERVICES_H
#define TCF_BRELT_SERVICES_H

/* Queues each service's initialiser for start-up, before brelt_main. */
void brelt_add_build_services(void);

#endif
