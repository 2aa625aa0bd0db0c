// Visibility of the SDK's public C++ types in libZvVadAZU.so.
#pragma once
#define ZVACC_API __attribute__((visibility("default")))
