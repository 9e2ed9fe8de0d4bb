/**
 * @file kbt/krp_api.h
 * @brief Export macro of the platform services library (libkbtplatform).
 */
#ifndef KRP_API_H
#define KRP_API_H

/** @def KRP_API
 * @brief Marks the functions that libkbtplatform.so exports (empty for its
 * users). */
#if defined(KRP_BUILDING)
#define KRP_API __attribute__((visibility("default")))
#else
#define KRP_API
#endif

#endif /* KRP_API_H */
