// The resource data model of the group "dovivudu.re/v1alpha1": include this header for every
// record of the group.
//
// Each record is a plain struct with a codec table (see pkg/codec/codec.h): JSON and protobuf
// come from `codec::ToJSON` / `codec::FromJSON` / `codec::ToProto` / `codec::FromProto`.
//
//   application.h         Application, spec, source selection, identity, lifecycle
//   source.h              sources, tool options (Helm, Kustomize, directory, plugin), hydrator
//   destination.h         destination, info items, ignore-difference rules
//   sync.h                sync policy, retry, operation, results, history
//   status.h              status, conditions, health, hydration status
//   tree.h                resource tree, resource differences
//   cluster.h             cluster record and its client configuration
//   resource_override.h   resource overrides and actions
//   register.h            the API group and its kinds
#pragma once

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/cluster.h"
#include "pkg/apis/application/v1alpha1/destination.h"
#include "pkg/apis/application/v1alpha1/register.h"
#include "pkg/apis/application/v1alpha1/resource_override.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "pkg/apis/application/v1alpha1/status.h"
#include "pkg/apis/application/v1alpha1/sync.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "pkg/apis/meta/v1/object_meta.h"
#include "pkg/apis/meta/v1/types.h"
