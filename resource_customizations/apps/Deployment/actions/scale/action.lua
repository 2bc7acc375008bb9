-- Sets the replica count from the "replicas" parameter, a whole number of at least 0.
local replicas = tonumber(actionParams["replicas"])
if replicas == nil or replicas < 0 or replicas ~= replicas - replicas % 1 then
  error("invalid number of replicas: " .. tostring(actionParams["replicas"]), 0)
end
obj.spec = obj.spec or {}
obj.spec.replicas = replicas
return obj
