-- Restarts the pods by stamping the pod template, which makes the Deployment roll them.
obj.spec = obj.spec or {}
obj.spec.template = obj.spec.template or {}
obj.spec.template.metadata = obj.spec.template.metadata or {}
obj.spec.template.metadata.annotations = obj.spec.template.metadata.annotations or {}
obj.spec.template.metadata.annotations["kubectl.kubernetes.io/restartedAt"] = os.date("!%Y-%m-%dT%XZ")
return obj
