-- Kinds of the Kubernetes SIG groups (*.x-k8s.io) report readiness in a "Ready" condition; a
-- condition of severity "Error" is a failure, anything else not ready is still in progress.
local conditions = (obj.status or {}).conditions or {}
for _, c in ipairs(conditions) do
  if c.type == "Ready" then
    if c.status == "True" then
      return {status = "Healthy", message = c.message}
    end
    if c.severity == "Error" then
      return {status = "Degraded", message = c.message or c.reason}
    end
    return {status = "Progressing", message = c.message or c.reason}
  end
end
return {status = "Progressing", message = "Waiting for the Ready condition"}
