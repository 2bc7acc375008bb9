-- Healthy while at least the desired number of pods is healthy.
local status = obj.status or {}
local generation = (obj.metadata or {}).generation or 0
if (status.observedGeneration or 0) < generation then
  return {status = "Progressing", message = "Waiting for the budget to be observed"}
end
local current = status.currentHealthy or 0
local desired = status.desiredHealthy or 0
if current < desired then
  return {status = "Degraded",
          message = string.format("%d of %d required pods are healthy", current, desired)}
end
return {status = "Healthy",
        message = string.format("%d pods healthy, %d disruptions allowed", current,
                                status.disruptionsAllowed or 0)}
