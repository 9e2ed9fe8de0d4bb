/* Export macro of the platform services library (libkbtplatform). */
#ifndef KRP_API_H
#define KRP_API_H

#if defined(KRP_BUILDING)
#define KRP_API __attribute__((visibility("default")))
#else
#define KRP_API
#endif

#endif /* KRP_API_H */
